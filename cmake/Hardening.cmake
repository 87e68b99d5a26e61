# Debian's hardening for every binary of the build: fortified libc calls, stack protection, and the
# relocations resolved and made read-only at load time. Fortify needs the optimizer and is left to
# the sanitizers' own checks in their builds.
add_compile_options(-fstack-protector-strong)
if(NOT TQ580_SANITIZE AND NOT TQ580_FUZZ)
  add_compile_options($<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-U_FORTIFY_SOURCE>
                      $<$<CONFIG:Release,RelWithDebInfo,MinSizeRel>:-D_FORTIFY_SOURCE=2>)
endif()
add_link_options(LINKER:-z,relro LINKER:-z,now)

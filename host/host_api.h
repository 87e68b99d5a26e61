// Marks the host framework's classes and functions as the process's own, so that a plug-in built
// with hidden visibility still resolves them from the loading program.
#pragma once

#define SMD_HOST_API __attribute__((visibility("default")))

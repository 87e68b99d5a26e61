// A plug-in whose get_providers is a variable, not a function: smdhost must refuse it rather
// than jump into its data.
extern "C" {
__attribute__((visibility("default"))) int get_providers = 5;
}

// The count the self-registering test plugin raises (see linked_plugin.h).
#include "tests/mods/linked_plugin.h"

int g_linked_plugin_activations = 0;

// The library that carries the test's self-registering plugin into a program
// (linked_plugin.cpp): its count of activations.
#pragma once

extern int g_linked_plugin_activations;

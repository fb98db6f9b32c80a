// The texts of the controller configuration view that say what went wrong,
// in one place so the drawing code and the tests name the same constants.
#pragma once

// A binding change whose file could not be written; %s is the file's name.
inline constexpr char kBindingsNotSavedFormat[] = "Could not save bindings to %s.";

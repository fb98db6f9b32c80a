// Link-time stand-ins for runtime entry points that are not written yet.
// Each one is named as a stand-in and is deleted when the real code lands;
// nothing here counts as done. Keep one section per area.

// ---- runtime/core ----

// ---- runtime/gpu ----

// ---- runtime/devices ----

// ---- state ----

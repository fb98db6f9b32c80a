// Leak-report suppressions for the launcher test programs that start SDL:
// libdbus keeps its connection cache until dbus_shutdown(), which SDL never
// calls. Only that library is named; a leak of ours is still reported.
extern "C" const char* __lsan_default_suppressions() { return "leak:libdbus-1.so\n"; }

// Fontconfig keeps its caches until exit, and the desktop bus library a
// window on a real display loads keeps one buffer; neither is ours to free.
extern "C" __attribute__((visibility("default"), used)) const char* __lsan_default_suppressions() {
  return "leak:libfontconfig.so\nleak:libdbus-1.so\n";
}

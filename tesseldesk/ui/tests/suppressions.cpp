// The leak suppressions of the window tests (fontconfig's caches).
#include "tesseldesk/ui/widgets/tests/suppressions.cpp"

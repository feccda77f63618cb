#pragma once
#include <cstdint>
#include <optional>

// What the transfer pages (manual, listen, terminal setup, automatic) show
// for the overall communication state the view hands them: the state
// picture and whether the start (connect) or the stop (disconnect) button
// stands.
namespace tesseldesk::ui {

// The communication-state pictures (bitmaps).
enum StatePicture : int {
  kPictureIdle = 170,
  kPictureCommunicating = 171,
  kPictureStarting = 172,
  kPictureEnding = 173,
  kPictureListening = 174,
};

struct StateDisplay {
  bool changes = true;  // false: nothing on the page changes
  int picture = 0;      // the picture to show; 0 keeps the one shown
  bool busy = false;    // the busy layout (stop shown) or the idle one
};

// The display of overall state `code` (kCommState*) after `previous`, the
// code shown before (none yet: nullopt): 0 idle; 1 starting and 2 ending
// busy; 0x41 listening only right after starting or as the first code
// (otherwise nothing changes); any other code busy, communicating when it
// lies above 0x100 and below 0x204.
StateDisplay DisplayOfState(std::optional<uint64_t> previous, uint64_t code);

// The automatic pages' display: as DisplayOfState, except that of the other
// codes exactly 0x11, 0x21, 0x101, 0x201 and 0x3F3 show the communicating
// picture, and any other code keeps the picture shown.
StateDisplay AutoDisplayOfState(std::optional<uint64_t> previous, uint64_t code);

}  // namespace tesseldesk::ui

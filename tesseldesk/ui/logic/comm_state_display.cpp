/*
 * Maps an overall communication state code to what a transfer page shows. The automatic pages
 * start from the same mapping and replace only the picture for codes outside the four fixed
 * states.
 */
#include "tesseldesk/ui/logic/comm_state_display.h"

#include "tesseldesk/engine/messages.h"

namespace tesseldesk::ui {

StateDisplay DisplayOfState(std::optional<uint64_t> previous, uint64_t code) {
  switch (code) {
    case kCommStateIdle:
      return {true, kPictureIdle, false};
    case kCommStateStarting:
      return {true, kPictureStarting, true};
    case kCommStateEnding:
      return {true, kPictureEnding, true};
    case kCommStateListening:
      // Listening after any code other than starting, such as ending, changes nothing. With no
      // previous code it is shown.
      if (previous && *previous != kCommStateStarting) return {false, 0, false};
      return {true, kPictureListening, true};
    default:
      // 0x150 shows busy with the communicating picture; 0x300 shows busy with picture 0, which
      // keeps the one shown.
      return {true, code > 0x100 && code < 0x204 ? int{kPictureCommunicating} : 0, true};
  }
}

StateDisplay AutoDisplayOfState(std::optional<uint64_t> previous, uint64_t code) {
  StateDisplay d = DisplayOfState(previous, code);
  switch (code) {
    case kCommStateIdle:
    case kCommStateStarting:
    case kCommStateEnding:
    case kCommStateListening:
      return d;
    case 0x11:
    case 0x21:
    case 0x101:
    case 0x201:
    case 0x3F3:
      d.picture = kPictureCommunicating;
      return d;
    default:
      d.picture = 0;
      return d;
  }
}

}  // namespace tesseldesk::ui

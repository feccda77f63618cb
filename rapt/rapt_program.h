#pragma once
// The program Rapt: a daemon-like process without a visible window.
//
//   Rapt      runs until its window gets WM_CLOSE, or SIGTERM or SIGINT
//             arrives; then it lets pushes in flight finish (at most 15 s)
//             and ends with status 0. Work it drops at the end, and work
//             still running when the 15 s are over, is told on stderr. A
//             second start while one runs ends at once, changing nothing.
//   Rapt -q   posts WM_CLOSE to the running instance's window (found by its
//             class and title) and ends; with none running it just ends.
#include <cstdint>

namespace rapt {

// String resources: the window title and class.
inline constexpr uint32_t kTitleString = 103;  // "Rapt"
inline constexpr uint32_t kClassString = 109;  // "RAPT"
// The single-instance name.
inline constexpr char kInstanceMutex[] = "MutexAsRapt";
// How long pushes in flight may take to finish when the program ends.
inline constexpr int64_t kPushDrainMs = 15000;

// The program's entry: the exit status.
int RunRapt(int argc, const char* const* argv);

}  // namespace rapt

#pragma once
#include <cstddef>
#include <string>
#include <vector>

#include "tesseldesk/engine/recv_store.h"

// What owners of the journal that died (killed, or a power cut) left
// behind besides their versions (which wait in the journal for whoever
// holds the turn): the work folders of their sessions and the spool files
// they were taking when they died.
namespace tesseldesk {

struct TakeoverReport {
  std::size_t work_folders = 0;         // work folders cleared
  std::size_t work_files_removed = 0;   // temp files another party was writing
  std::size_t work_files_rescued = 0;   // files no store needed
  std::size_t work_files_left = 0;      // files that could be neither (still there)
  std::size_t spool_files_removed = 0;  // taken by an owner that died before recording them
  std::size_t spool_files_rescued = 0;  // ... while a damaged line may have named them
  std::size_t spool_files_left = 0;
};

// Clears what dead owners left: their work folders, recorded in the
// journal or found by name below `temp_roots` (a file a store still needs
// stays; a temp file being written goes; any other goes to a rescue folder,
// for it may be one the operator was told was kept there), and the spool
// files of their folders that no line names (deleted, or rescued while the
// journal holds a damaged line: its terminal may have heard OK). Logs what
// it did. REQUIRES: `turn` is held, with a journal, and its open stores
// were settled first.
void TakeOverDeadOwners(StoreTurn& turn, const std::vector<std::string>& temp_roots,
                        TakeoverReport* report);

}  // namespace tesseldesk

// A recycle run parks the files it removes in a "recycle-…" folder of the staging folder,
// saves its catalog changes, then sends that folder to the Trash. A crash between those
// steps leaves the folder behind; the launch reconciles it with the catalog: files the
// catalog still lists (and whose place is empty) go back, the rest goes to the Trash, and
// whatever cannot be decided safely stays on disk with a note.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include "datahome/datahome.h"

namespace quarantine {

struct QuarantineSweep {
    std::vector<std::string> notes;
    uint64_t put_back = 0;
    uint64_t recycled = 0;  // quarantine folders sent to the Trash
    uint64_t left = 0;      // quarantine folders left on disk
};

// Reconciles every quarantine folder of the staging folder. Never fails.
QuarantineSweep reconcile_quarantine(const std::filesystem::path& staging, const datahome::SendToBin& send_to_bin);

// The same, reported on standard error.
void sweep_recycle_quarantine(const std::filesystem::path& staging, const datahome::SendToBin& send_to_bin);

}  // namespace quarantine

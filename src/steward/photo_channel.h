// The photo-training channel: an opt-in path by which a user could let a few of their own
// photographs go to the shared trainer. Its ledger is `<library>/.orrerium/photo_channel.json`;
// nothing in the ledger ever leaves the computer. This version adds no sample and sends
// nothing: the status says why, the send refuses, and turning photo training off withdraws
// every sample still queued.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "core/json.h"
#include "core/result.h"

namespace command {
class CommandTable;
}

namespace photo_channel {

inline constexpr const char* kTrainingTurnedOff =
    "You turned photo training off, so this photo was never sent and has been deleted from the queue.";
inline constexpr const char* kLedgerNote =
    "Orrerium's photo-training ledger. Temporary home: this belongs in a photo_samples table in the catalog and "
    "moves there in a later phase. Nothing in this file leaves the computer \u2014 the content hashes below are how "
    "Orrerium remembers never to send one photograph twice, and they are deliberately not part of anything it "
    "sends.";
inline constexpr const char* kBlockedOn =
    "Photos stay on this computer: the shared trainer has not published the key they would be encrypted to yet, and "
    "Orrerium will not send a photograph unencrypted or encrypt one to a key nobody holds. Nothing is queued and "
    "nothing is lost.";
inline constexpr const char* kBlockedOff = "Photo training: off.";

enum class SampleState : uint8_t { queued, sent, refused };

struct LedgerEntry {
    std::string sample_id, photo_hash, category, day;
    SampleState state = SampleState::queued;
    int64_t sealed_bytes = 0;
    std::string sha256;
    uint32_t chunks = 0, chunks_sent = 0;
    std::optional<std::string> upload_id;
    uint32_t attempts = 0;
    int64_t last_try_epoch = 0;
    std::optional<std::string> last_error;
};

struct Ledger {
    uint32_t version = 1;
    std::string note = kLedgerNote;
    std::map<std::string, int64_t> cursors;  // kept as read
    std::vector<LedgerEntry> entries;        // oldest first
};

// The ledger, or the empty one when the file is missing, unreadable, damaged or of another
// version. Never writes.
Ledger load_ledger(const std::filesystem::path& library_root);
// Writes the whole ledger through a temporary file moved into place.
Status save_ledger(const std::filesystem::path& library_root, const Ledger& ledger);
std::string ledger_text(const Ledger& ledger);
std::vector<std::reference_wrapper<const LedgerEntry>> queued_entries(const std::vector<LedgerEntry>& entries);

// Every queued sample becomes refused and its sealed file is deleted; nothing is written when
// none is queued. Failures are dropped: the switch is already off.
void withdraw_queued(const std::filesystem::path& library_root);

// The point a kill test stops a withdrawal at (ORRERIUM_CRASH_AT "photo_channel.samples_removed"):
// the queued samples' sealed files deleted, the ledger not yet saved with them refused.
// Process-wide; none is set in the program but by the crash points.
void observe_samples_removed(std::function<void()> observer);

// The status record shown under the photos switch.
core::Json channel_status(const std::filesystem::path& library_root, bool enabled);

void register_commands(command::CommandTable& table);

}  // namespace photo_channel

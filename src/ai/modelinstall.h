// One model install from start to end, on the install thread: the licence check, the
// publisher's listing, the plan, the free-space check, every file fetched, verified and
// recorded in turn, the trial run that proves the installed model loads and runs, and the
// first active model of its kind. Every step is published as the progress record; the
// outcome decides the `ai-install-finished` text.
//
// The trial is handed in: loading a model belongs to the search and enhancement code, which
// stands above this folder.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>

#include "ai/aicatalog.h"
#include "ai/aidownload.h"
#include "ai/hubtransport.h"

namespace modelinstall {

// The summary sentence of a model that loaded and ran once, or why it did not.
using Trial = std::function<Result<std::string>(const aicatalog::CatalogModel&, const std::filesystem::path& models)>;

struct InstallRun {
    hubtransport::DownloadClient& client;
    std::string hub_base;
    std::filesystem::path models;
    const aicatalog::CatalogModel& model;
    std::optional<uint64_t> free_bytes;
    std::function<void(const aidownload::InstallProgress&)> publish;
    const std::atomic<bool>& cancel;
    const std::atomic<bool>& pause;
    Trial trial;
    std::chrono::milliseconds publish_every{150};  // progress within one file
};

aidownload::Outcome install_model(const InstallRun& run);

// The point a kill test stops an install at (ORRERIUM_CRASH_AT "model_install.file_placed"): one
// of the model's files renamed into its place, its record not yet in installed.json. Process-wide,
// on the install thread; none is set in the program but by the crash points.
void observe_file_placed(std::function<void()> observer);

// The body `ai_install_start` runs: a client for `hub`, then `install_model` publishing
// through `aidownload::publish_progress`.
aidownload::DownloadBody download_body(hubsettings::Hub hub, Trial trial, hubtransport::Timeouts timeouts = {});

}  // namespace modelinstall

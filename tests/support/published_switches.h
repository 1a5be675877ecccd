// Puts back, when a test scope ends, the process-wide switches a settings load or change
// publishes (the mode in force, text recognition during import, the program's own
// descriptions, usage records) and the protected-copy roots, so that a test run after it in
// the same process sees them as the program starts: off, balanced and none.
#pragma once

#include <cstdint>

#include "settings/published.h"
#include "settings/settings.h"

namespace testing_support {

class KeptPublishedSwitches {
  public:
    KeptPublishedSwitches()
        : mode_(settings::MODE_IN_FORCE.load()),
          ocr_(settings::OCR_ON_IMPORT_ACTIVE.load()),
          describe_(settings::AUTO_DESCRIBE_ACTIVE.load()),
          analytics_(settings::ANALYTICS_ACTIVE.load()) {}
    ~KeptPublishedSwitches() {
        settings::MODE_IN_FORCE.store(mode_);
        settings::OCR_ON_IMPORT_ACTIVE.store(ocr_);
        settings::AUTO_DESCRIBE_ACTIVE.store(describe_);
        settings::ANALYTICS_ACTIVE.store(analytics_);
        // The roots are published from the settings alone; a test that publishes some always
        // began with none.
        settings::refresh_managed_roots(settings::Settings{});
    }
    KeptPublishedSwitches(const KeptPublishedSwitches&) = delete;
    KeptPublishedSwitches& operator=(const KeptPublishedSwitches&) = delete;

  private:
    std::uint8_t mode_;
    bool ocr_;
    bool describe_;
    bool analytics_;
};

}  // namespace testing_support

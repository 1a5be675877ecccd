// The library advice through the dispatcher, naming the places of a temporary HOME.
#include <gtest/gtest.h>

#include "support/library_test.h"
#include "support/vault_env.h"

namespace vaults_library_advice_test {

using core::Json;

using LibraryAdvice = testing_support::QuotedLibraryTest;

TEST_F(LibraryAdvice, NamesThePlacesOfThisComputer) {
    Json p = ok("library_advice");
    ASSERT_EQ(p.size(), 6u);
    EXPECT_TRUE(p[0].get<std::string>().starts_with("Every vault lives in " + home.vault_parent().string() + ", "));
    // The data home lives apart from the vaults: it has to be backed up as well.
    EXPECT_NE(p[5].get<std::string>().find(home.data_home().string() +
                                           ", so copy that folder too if you want them back after a fresh install."),
              std::string::npos)
        << p[5];
    for (const auto& para : p) {
        const std::string t = para.get<std::string>();
        for (const char* windows : {"OneDrive", "Windows", "Program Files", "C:\\"})
            EXPECT_EQ(t.find(windows), std::string::npos) << t;
    }
}

}  // namespace

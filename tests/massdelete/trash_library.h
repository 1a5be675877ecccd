// A library on the home file system of a Trash of the test's own, with its catalog open, and
// a helper that runs a statement on it and fails the test with SQLite's message.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <string>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "support/trash_env.h"

namespace testing_support {

struct TrashLibrary {
    TrashEnv env;
    std::filesystem::path root = env.first() / "library";
    catalog::Connection conn;

    TrashLibrary() {
        std::filesystem::create_directories(root);
        conn = std::move(*testing_support::fresh_catalog(root));
    }
    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
};

}  // namespace testing_support

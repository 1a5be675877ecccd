// A test with a fresh catalog of its own in a temporary library folder, and a helper that
// runs a statement on it and fails the test with SQLite's message.
#pragma once

#include <gtest/gtest.h>

#include <string>

#include "catalog/catalog.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace testing_support {

class CatalogTest : public ::testing::Test {
  protected:
    TempDir dir;
    catalog::Connection conn;

    void SetUp() override {
        auto opened = testing_support::fresh_catalog(dir / "Library");
        ASSERT_TRUE(opened) << opened.error();
        conn = std::move(*opened);
    }
    void exec(const std::string& sql) {
        auto ok = conn.exec(sql);
        ASSERT_TRUE(ok) << ok.error() << "\n" << sql;
    }
};

}  // namespace testing_support

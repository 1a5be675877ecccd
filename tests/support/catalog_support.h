// Shared helpers of the catalog tests: a library folder with a catalog of a chosen version,
// and small readers that ask SQLite what the catalog holds.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "catalog/catalog.h"
#include "catalog/migrations.h"
#include "support/fresh_catalog.h"
#include "support/temp_dir.h"

namespace catalog_test {

inline catalog::Connection open_at(const std::filesystem::path& root, int64_t version) {
    // Made once per test process for each version: the steps up to it run on an empty
    // catalog, which every test of a version would otherwise pay for again.
    auto c = testing_support::catalog_at(root, version);
    if (!c) ADD_FAILURE() << c.error();
    return std::move(*c);
}

inline catalog::Connection open_current(const std::filesystem::path& root) {
    auto c = catalog::create_catalog(root);
    if (!c) ADD_FAILURE() << c.error();
    return std::move(*c);
}

inline void exec(catalog::Connection& c, const std::string& sql) {
    auto s = c.exec(sql);
    ASSERT_TRUE(s) << s.error() << "\n" << sql;
}

inline int64_t scalar(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_int(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error()) << "\n" << sql;
    return v && *v ? **v : -1;
}

inline std::string text(catalog::Connection& c, const std::string& sql) {
    auto v = c.query_text(sql);
    EXPECT_TRUE(v) << (v ? "" : v.error());
    return v && *v ? **v : std::string("<null>");
}

inline std::vector<std::string> strings(catalog::Connection& c, const std::string& sql) {
    std::vector<std::string> out;
    auto s = c.prepare(sql);
    EXPECT_TRUE(s) << (s ? "" : s.error());
    if (!s) return out;
    for (;;) {
        auto r = s->step();
        if (!r || !*r) break;
        out.push_back(s->column_text(0));
    }
    return out;
}

inline std::vector<std::string> columns(catalog::Connection& c, const std::string& table) {
    std::vector<std::string> out;
    auto s = c.prepare("SELECT name FROM pragma_table_info(?1) ORDER BY cid");
    if (!s) return out;
    s->bind(1, table);
    for (;;) {
        auto r = s->step();
        if (!r || !*r) break;
        out.push_back(s->column_text(0));
    }
    return out;
}

}  // namespace catalog_test

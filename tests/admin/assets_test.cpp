/*
 * Checks the embedded files from the table up to the routes: their order and contents, the file
 * regions that threads send from, the content type derived from a name, the lookup by exact name,
 * and at last whole requests through RouteTable. The later tests use find_asset() as their
 * yardstick, so a fault in the table can show up in them too. They share nothing but the embedded
 * data and may run in any order.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <latch>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "routes.hpp"

namespace vorn::admin {
namespace {

TEST(AssetsTest, TableHoldsTheNineFilesSortedByByteOrder) {
  auto table = static_assets();
  ASSERT_EQ(table.size(), 9u);
  // Each name must be strictly less than the next, so a duplicate fails too. The bytes are
  // compared as unsigned because a signed char would sort those from 0x80 up before ASCII.
  for (std::size_t i = 1; i < table.size(); ++i) {
    auto a = table[i - 1].name, b = table[i].name;
    EXPECT_TRUE(std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); }))
        << a << " !< " << b;
  }
  for (const auto& a : table) EXPECT_FALSE(a.contents.empty()) << a.name;
}

TEST(AssetsTest, EmbeddedContentsAreTheShippedFiles) {
  // A browser resolves these URLs against the stylesheet's own directory, so from css/ they must
  // climb with ../ to reach fonts/; a plain fonts/ would lead to css/fonts/.
  auto icons = find_asset("css/bootstrap-icons.min.css")->contents;
  EXPECT_NE(icons.find("url(\"../fonts/bootstrap-icons.woff2?"), std::string_view::npos);
  EXPECT_NE(icons.find("url(\"../fonts/bootstrap-icons.woff?"), std::string_view::npos);
  EXPECT_EQ(icons.find("url(\"fonts/"), std::string_view::npos);
  EXPECT_TRUE(
      find_asset("css/bootstrap.min.css")->contents.starts_with("@charset \"UTF-8\";/*!\n * Bootstrap  v5.3.3"));
  // Both font formats begin with a four-byte signature, so two files swapped by mistake show up
  // here.
  EXPECT_EQ(find_asset("fonts/bootstrap-icons.woff2")->contents.substr(0, 4), "wOF2");
  EXPECT_EQ(find_asset("fonts/bootstrap-icons.woff")->contents.substr(0, 4), "wOFF");
  EXPECT_NE(find_asset("favicon.svg")->contents.find("<svg"), std::string_view::npos);
}

// Threads that send at the same time must not share the file they send from: each holds every
// embedded file's bytes at its offsets, and none can be written to.
TEST(AssetsTest, ThreadsSendFromFilesOfTheirOwnWithTheSameBytes) {
  constexpr int kThreads = 4;
  // Holds each thread until all have noted their file. Were one to end early and its file be
  // closed, the system could give the same inode number to the next, and two separate files would
  // look like one.
  std::latch all_asked(kThreads);
  // Sized before the threads start, and each thread touches only its own index, so no lock is
  // needed. Problems are gathered as text and checked after the join.
  std::vector<std::pair<dev_t, ino_t>> files(kThreads);
  std::vector<std::string> problems(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (const auto& a : static_assets()) {
        auto region = asset_file_region(a.contents);
        // Goes on to the next file instead of returning: a thread that left here would never reach
        // the latch, and the others would wait for ever.
        if (!region) {
          problems[t] += std::string(a.name) + ": no region; ";
          continue;
        }
        std::string got(a.contents.size(), '\0');
        if (::pread(region->fd, got.data(), got.size(), region->offset) != static_cast<ssize_t>(got.size()) ||
            got != a.contents)
          problems[t] += std::string(a.name) + ": other bytes; ";
        // the same byte again, so that a file that takes it still serves the right bytes
        if (::pwrite(region->fd, got.data(), 1, region->offset) >= 0) problems[t] += "writable; ";
        struct stat st {};
        ::fstat(region->fd, &st);
        // Device and inode together tell files apart, whatever their descriptors' numbers.
        files[t] = {st.st_dev, st.st_ino};
      }
      all_asked.arrive_and_wait();  // every thread's file is open while the others are looked at
    });
  for (auto& th : threads) th.join();
  for (const auto& p : problems) EXPECT_EQ(p, "");
  // The set merges equal pairs: four separate files give 4, while two threads on one file would
  // give 3.
  EXPECT_EQ(std::set(files.begin(), files.end()).size(), files.size());
}

TEST(AssetsTest, MimeTypeFromLastComponent) {
  struct Row {
    const char* name;
    const char* want;
  };
  // The rows fix these rules: case does not matter (a.SVG), the last dot counts (x.tar.json), a
  // leading dot starts no extension (.hidden), and a dot in a directory name is ignored
  // (a.css/noext). What is left over gets application/octet-stream.
  const std::vector<Row> rows = {
      {"css/a.css", "text/css"},
      {"js/a.js", "text/javascript"},
      {"a.SVG", "image/svg+xml"},
      {"f.woff", "application/font-woff"},
      {"f.woff2", "font/woff2"},
      {"x.tar.json", "application/json"},
      {".hidden", "application/octet-stream"},
      {"dir/..", "application/octet-stream"},
      {"noext", "application/octet-stream"},
      {"trailing.", "application/octet-stream"},
      {"a.css/noext", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {"a.\xff", "application/octet-stream"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(mime_type_for(r.name), r.want);
  }
}

TEST(AssetsTest, ResponderMatchesExactNamesOnly) {
  struct Row {
    const char* name;
    int status;
  };
  // A backslash passes for a slash, but nothing else is normalised: css/../js/dashboard.js gives
  // 404 although the file it points to exists, and so do other capitals and extra slashes.
  const std::vector<Row> rows = {
      {"css/dashboard.css", 200},
      {"css\\dashboard.css", 200},
      {"css/Dashboard.css", 404},
      {"/css/dashboard.css", 404},
      {"css/../js/dashboard.js", 404},
      {"js/dashboard.js/", 404},
      {"js", 404},
      {"css/", 404},
      {"", 404},
      {"css//dashboard.css", 404},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(serve_embedded_file(r.name).status(), r.status);
  }
  auto nf = serve_embedded_file("nope");
  EXPECT_EQ(nf.body(), "Not found");
  EXPECT_EQ(nf.header("content-type"), "text/plain; charset=utf-8");
  auto ok = serve_embedded_file("css/bootstrap.min.css");
  EXPECT_EQ(ok.headers().size(), 1u);
  // Compares addresses, since equal contents would also hold for a copy.
  EXPECT_EQ(ok.body().data(), find_asset("css/bootstrap.min.css")->contents.data()) << "body must not be copied";
}

TEST(AssetsTest, StaticRoutesReachTheirOwnDirectoriesOnly) {
  RouteTable table;
  // Calls the table directly, without a session, so the target arrives as written, query included.
  auto get = [&](std::string_view target, std::vector<Header> headers = {}) {
    Request req;
    req.method = "GET";
    req.target = target;
    req.headers = headers;
    return table.handle(req);
  };
  EXPECT_EQ(get("/css/dashboard.css").body(), get("/static/css/dashboard.css").body());
  EXPECT_EQ(get("/favicon.svg").body(), get("/static/favicon.svg").body());
  EXPECT_EQ(get("/favicon.svg").header("content-type"), "image/svg+xml");
  // The icon stylesheet asks for its fonts with a query behind the name, so the query must not
  // take part in the lookup.
  auto woff2 = get("/fonts/bootstrap-icons.woff2?dd67030699838ea613ee6dbda90effa6");
  EXPECT_EQ(woff2.status(), 200);
  EXPECT_EQ(woff2.header("content-type"), "font/woff2");
  EXPECT_EQ(get("/js/dashboard.js").header("content-type"), "text/javascript");
  // The css route does not lead into js/, and a directory's name alone is no file.
  EXPECT_EQ(get("/css/js/dashboard.js").status(), 404);
  EXPECT_EQ(get("/static/js").status(), 404);
  // A server that honours these headers could answer 304 or 206; here both are ignored and the
  // whole file comes with a 200.
  auto cond = get("/css/dashboard.css", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(cond.status(), 200);
  EXPECT_EQ(cond.body(), find_asset("css/dashboard.css")->contents);
}

}  // namespace
}  // namespace vorn::admin

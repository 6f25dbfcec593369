/*
 * Follows the embedded static files from the table to the HTTP answer: their order and contents,
 * the descriptors through which AssetFile offers the same bytes, the choice of content type, and
 * the answers of serve_embedded_file() and RouteTable. The table itself supplies the expected
 * bytes in most places. A file's index in it links an answer to the place of its bytes in an
 * AssetFile, so several cases check that index or the offset that belongs to it. The tests share
 * no fixture and can run in any order.
 */
#include "assets.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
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
  for (std::size_t i = 1; i < table.size(); ++i) {
    auto a = table[i - 1].name, b = table[i].name;
    // The order is strict, so a name that occurs twice fails as well. The casts matter where char
    // is signed: bytes from 0x80 up would otherwise sort before ASCII.
    EXPECT_TRUE(std::lexicographical_compare(
        a.begin(), a.end(), b.begin(), b.end(),
        [](char x, char y) { return static_cast<unsigned char>(x) < static_cast<unsigned char>(y); }))
        << a << " !< " << b;
  }
  for (const auto& a : table) EXPECT_FALSE(a.contents.empty()) << a.name;
}

TEST(AssetsTest, EmbeddedContentsAreTheShippedFiles) {
  auto icons = find_asset("css/bootstrap-icons.min.css")->contents;
  // The stylesheet lies in css/ and the fonts in a directory beside it, so a browser finds them
  // only through "../fonts/"; "fonts/" would resolve to a path below css/.
  EXPECT_NE(icons.find("url(\"../fonts/bootstrap-icons.woff2?"), std::string_view::npos);
  EXPECT_NE(icons.find("url(\"../fonts/bootstrap-icons.woff?"), std::string_view::npos);
  EXPECT_EQ(icons.find("url(\"fonts/"), std::string_view::npos);
  EXPECT_TRUE(
      find_asset("css/bootstrap.min.css")->contents.starts_with("@charset \"UTF-8\";/*!\n * Bootstrap  v5.3.3"));
  // The formats' own signatures, which show that the binary files were embedded unchanged at their
  // start and not swapped.
  EXPECT_EQ(find_asset("fonts/bootstrap-icons.woff2")->contents.substr(0, 4), "wOF2");
  EXPECT_EQ(find_asset("fonts/bootstrap-icons.woff")->contents.substr(0, 4), "wOFF");
  EXPECT_NE(find_asset("favicon.svg")->contents.find("<svg"), std::string_view::npos);
}

// Each loop sends from a file of its own: the executable for one, copies for the others. Every one
// holds every embedded file's bytes at its offsets, none can be written to, and the copies are
// distinct files, open at the same time.
TEST(AssetsTest, AssetFilesHoldTheEmbeddedBytesAndCannotBeWritten) {
  std::vector<AssetFile> files;
  for (auto source : {AssetFile::Source::executable, AssetFile::Source::copy, AssetFile::Source::copy,
                      AssetFile::Source::copy}) {
    auto f = AssetFile::open(source);
    ASSERT_TRUE(f);
    EXPECT_EQ(f->source(), source);
    // Growing the vector relocates the elements already in it, so the reads below also show that
    // the descriptors survive this.
    files.push_back(std::move(*f));
  }
  std::set<std::pair<dev_t, ino_t>> inodes;
  for (const auto& file : files) {
    for (std::size_t i = 0; i < static_assets().size(); ++i) {
      const auto& a = static_assets()[i];
      SCOPED_TRACE(a.name);
      std::string got(a.contents.size(), '\0');
      // Offsets are given per table index and passed to pread(), so the order of the reads does
      // not matter.
      ASSERT_EQ(::pread(file.fd(), got.data(), got.size(), file.offset(i)), static_cast<ssize_t>(got.size()));
      EXPECT_TRUE(got == a.contents);
      // the same byte again, so that a file that takes it still serves the right bytes
      EXPECT_LT(::pwrite(file.fd(), got.data(), 1, file.offset(i)), 0);
    }
    struct stat st {};
    ::fstat(file.fd(), &st);
    // Device and inode together identify a file. The set drops repeats, so it reaches the size of
    // the vector only if no two descriptors share a file.
    inodes.insert({st.st_dev, st.st_ino});
  }
  EXPECT_EQ(inodes.size(), files.size());
  // A moved-from file gives up its descriptor: the new owner's stays open.
  AssetFile moved = std::move(files[1]);
  EXPECT_EQ(files[1].fd(), -1);
  // F_GETFD fails with -1 on a closed descriptor, so any other result shows that this one is still
  // open.
  EXPECT_GE(::fcntl(moved.fd(), F_GETFD), 0);
}

TEST(AssetsTest, MimeTypeFromLastComponent) {
  struct Row {
    const char* name;
    const char* want;
  };
  // The extension is what follows the last dot of the last path component, in either case:
  // "x.tar.json" counts as json, while "a.css/noext" has none. A leading dot starts no extension,
  // and an empty or unknown one gives application/octet-stream.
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
  // A name is compared as it stands: case counts, and "..", a doubled slash or a leading one is
  // not resolved. The one exception is the backslash, which is taken as a slash.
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
  // Compares addresses, not text: equal pointers mean that the answer refers to the embedded bytes
  // themselves.
  EXPECT_EQ(ok.body().data(), find_asset("css/bootstrap.min.css")->contents.data()) << "body must not be copied";
  // The index an answer carries is where the connection's file has its bytes: another one would
  // send another file under this one's headers.
  for (std::size_t i = 0; i < static_assets().size(); ++i)
    EXPECT_EQ(serve_embedded_file(static_assets()[i].name).asset(), static_cast<int>(i)) << static_assets()[i].name;
  // -1 stands for an answer with no embedded file behind it; 0 would name the first file in the
  // table.
  EXPECT_EQ(nf.asset(), -1);
}

TEST(AssetsTest, StaticRoutesReachTheirOwnDirectoriesOnly) {
  RouteTable table;
  // Calls the router directly, without a parser or session. The headers are a parameter by value,
  // so they exist until handle() has returned.
  auto get = [&](std::string_view target, std::vector<Header> headers = {}) {
    Request req;
    req.method = "GET";
    req.target = target;
    req.headers = headers;
    return table.handle(req);
  };
  // The short path and the one under /static/ lead to the same file.
  EXPECT_EQ(get("/css/dashboard.css").body(), get("/static/css/dashboard.css").body());
  EXPECT_EQ(get("/favicon.svg").body(), get("/static/favicon.svg").body());
  EXPECT_EQ(get("/favicon.svg").header("content-type"), "image/svg+xml");
  // The query takes no part in the lookup, which the icon stylesheet relies on, as its font URLs
  // carry one.
  auto woff2 = get("/fonts/bootstrap-icons.woff2?dd67030699838ea613ee6dbda90effa6");
  EXPECT_EQ(woff2.status(), 200);
  EXPECT_EQ(woff2.header("content-type"), "font/woff2");
  EXPECT_EQ(get("/js/dashboard.js").header("content-type"), "text/javascript");
  // The /css/ route stays below css/, so a path that names another directory behind it finds
  // nothing, and a bare directory is no file either.
  EXPECT_EQ(get("/css/js/dashboard.js").status(), 404);
  EXPECT_EQ(get("/static/js").status(), 404);
  // Conditional and range headers change nothing: the answer is the whole file with 200, not 304
  // or 206.
  auto cond = get("/css/dashboard.css", {{"If-None-Match", "*"}, {"Range", "bytes=0-1"}});
  EXPECT_EQ(cond.status(), 200);
  EXPECT_EQ(cond.body(), find_asset("css/dashboard.css")->contents);
}

}  // namespace
}  // namespace vorn::admin

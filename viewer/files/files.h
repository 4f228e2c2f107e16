// The web page's files, built into the program (see embed.cpp, which makes the
// table at build time from viewer/files/page/), and the handler that serves them.
#pragma once

#include <boost/beast/http.hpp>
#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>

namespace vornviewer::files {

struct staticFilesFile {
    std::string_view data;  ///< gzip stream, or the plain content when size == 0
    std::string_view mime;  ///< content type, may be empty
    std::chrono::system_clock::time_point mtime;
    std::uint64_t size;     ///< uncompressed length, 0 when data is plain
    std::string_view hash;  ///< ETag: SHA-256 of the content, lower-case hex
};

/// The file stored under `path` (no leading "/"), or nullptr.
const staticFilesFile* lookup(std::string_view path);

/// Every stored path, in table order (tests, benchmarks).
std::size_t fileCount();
std::string_view filePath(std::size_t i);

/// The uncompressed content of a stored file (empty on a damaged stream).
std::string content(const staticFilesFile& f);

using Request = boost::beast::http::request<boost::beast::http::string_body>;
using Response = boost::beast::http::response<boost::beast::http::string_body>;

/// Answers one request for the page's files by its (already decoded) path:
/// 200 with the file, 304 when the client's copy is current, 404 otherwise.
/// Any method is answered alike.
Response ServeHTTP(const Request& req, std::string_view path);

/// "404 page not found\n" as text/plain.
Response notFound(unsigned version, bool keepAlive);

/// HTTP date (IMF-fixdate, GMT): "Tue, 13 Jul 2021 15:19:29 GMT".
std::string httpDate(std::chrono::system_clock::time_point t);
/// Parses an IMF-fixdate; false when it does not parse.
bool parseHttpDate(std::string_view text, std::chrono::system_clock::time_point& out);

}  // namespace vornviewer::files

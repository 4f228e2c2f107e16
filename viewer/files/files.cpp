/*
 * Finds a stored page file by path and turns it into an HTTP response, answering 304 when the
 * request's validators match. ServeHTTP drives the rest: lookup picks the table entry, the date
 * helpers handle the time headers, and content unpacks the gzip data for clients that do not
 * accept it. The table is constant and no function here changes shared state, so no order of calls
 * is needed.
 */
#include "viewer/files/files.h"

#include <zlib.h>

#include <cstdio>
#include <ctime>

#include "viewer/files/files_table.h"

namespace vornviewer::files {

namespace http = boost::beast::http;

namespace {
// Beast (Boost 1.74) has its own string_view.
std::string_view sv(boost::beast::string_view s) {
    // Only the pointer and length are passed on, so the result must not outlive the text behind
    // it.
    return {s.data(), s.size()};
}
boost::beast::string_view bsv(std::string_view s) {
    return {s.data(), s.size()};
}
}  // namespace

const staticFilesFile* lookup(std::string_view path) {
    // A linear scan with an exact, case-sensitive match; the first hit wins. The pointer leads
    // into the constant table, so callers never free it.
    for (std::size_t i = 0; i < detail::kEntryCount; ++i)
        if (detail::kEntries[i].path == path) return &detail::kEntries[i].file;
    return nullptr;
}

std::size_t fileCount() {
    return detail::kEntryCount;
}
std::string_view filePath(std::size_t i) {
    return i < detail::kEntryCount ? detail::kEntries[i].path : std::string_view();
}

std::string content(const staticFilesFile& f) {
    if (f.size == 0) return std::string(f.data);
    std::string out(f.size, '\0');
    z_stream zs{};
    // 15 is the largest window and the added 16 makes zlib expect a gzip header and trailer.
    if (inflateInit2(&zs, 15 + 16) != Z_OK) return {};
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(f.data.data()));
    zs.avail_in = static_cast<uInt>(f.data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    // One call is enough because the output buffer already has the full stored length. A stream
    // that unpacks to more cannot reach Z_STREAM_END, and one that unpacks to less fails the
    // total_out test.
    const int rc = inflate(&zs, Z_FINISH);
    const bool ok = rc == Z_STREAM_END && zs.total_out == f.size;
    inflateEnd(&zs);
    return ok ? out : std::string();
}

std::string httpDate(std::chrono::system_clock::time_point t) {
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    const std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[40];
    std::snprintf(buf, sizeof buf, "%s, %02d %s %04d %02d:%02d:%02d GMT", days[tm.tm_wday],
                  tm.tm_mday, months[tm.tm_mon], tm.tm_year + 1900, tm.tm_hour, tm.tm_min,
                  tm.tm_sec);
    return buf;
}

bool parseHttpDate(std::string_view s, std::chrono::system_clock::time_point& out) {
    // IMF-fixdate only: "Sun, 06 Nov 1994 08:49:37 GMT" (29 characters).
    static const char* days[] = {"Sun", "Mon", "Tue", "Wed", "Thu", "Fri", "Sat"};
    static const char* months[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                   "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The length is tested first, which keeps every fixed index and substr below within the text.
    if (s.size() != 29 || s.substr(3, 2) != ", " || s[7] != ' ' || s[11] != ' ' || s[16] != ' ' ||
        s[19] != ':' || s[22] != ':' || s.substr(25) != " GMT")
        return false;
    bool dayOk = false;
    for (auto* d : days) dayOk = dayOk || s.substr(0, 3) == d;
    int mon = -1;
    for (int i = 0; i < 12; ++i)
        if (s.substr(8, 3) == months[i]) mon = i;
    // Takes digits only, so a sign or a space fails: "06" gives 0, then 6.
    auto num = [&](std::size_t pos, std::size_t len, int& v) {
        v = 0;
        for (std::size_t i = pos; i < pos + len; ++i) {
            if (s[i] < '0' || s[i] > '9') return false;
            v = v * 10 + (s[i] - '0');
        }
        return true;
    };
    int day, year, hh, mm, ss;
    if (!dayOk || mon < 0 || !num(5, 2, day) || !num(12, 4, year) || !num(17, 2, hh) ||
        !num(20, 2, mm) || !num(23, 2, ss))
        return false;
    // Second 60 is let through for leap seconds.
    if (day < 1 || day > 31 || hh > 23 || mm > 59 || ss > 60) return false;
    std::tm tm{};
    tm.tm_year = year - 1900;
    tm.tm_mon = mon;
    tm.tm_mday = day;
    tm.tm_hour = hh;
    tm.tm_min = mm;
    tm.tm_sec = ss;
    // timegm reads the fields as UTC, where mktime would apply the local time zone. `out` is
    // written only on success.
    out = std::chrono::system_clock::from_time_t(timegm(&tm));
    return true;
}

Response notFound(unsigned version, bool keepAlive) {
    Response res{http::status::not_found, version};
    res.set(http::field::content_type, "text/plain; charset=utf-8");
    res.set("X-Content-Type-Options", "nosniff");
    res.body() = "404 page not found\n";
    res.keep_alive(keepAlive);
    res.prepare_payload();
    return res;
}

Response ServeHTTP(const Request& req, std::string_view path) {
    if (!path.empty() && path.front() == '/') path.remove_prefix(1);
    const staticFilesFile* f = lookup(path);
    if (!f) {
        if (!path.empty() && path.back() != '/') return notFound(req.version(), req.keep_alive());
        // An empty path or one ending in "/" falls back to its index: "/" becomes "" and then
        // "index.html", "/a/" becomes "a/index.html", while "/a" has already got a 404.
        f = lookup(std::string(path) + "index.html");
        if (!f) return notFound(req.version(), req.keep_alive());
    }
    Response res{http::status::ok, req.version()};
    res.keep_alive(req.keep_alive());
    auto notModified = [&] {
        res.result(http::status::not_modified);
        res.body().clear();
        return res;
    };
    if (!f->hash.empty()) {
        auto inm = req.find(http::field::if_none_match);
        if (inm != req.end() && sv(inm->value()) == f->hash) return notModified();
        res.set(http::field::etag, bsv(f->hash));
    }
    // An mtime at the epoch counts as unknown: no date is compared or sent.
    if (f->mtime.time_since_epoch().count() != 0) {
        auto ims = req.find(http::field::if_modified_since);
        std::chrono::system_clock::time_point t;
        // HTTP dates carry whole seconds, so a file changed at 10.7 s is announced as 10; the
        // added second makes 10.7 < 11 hold and the copy still counts as current.
        if (ims != req.end() && parseHttpDate(sv(ims->value()), t) &&
            f->mtime < t + std::chrono::seconds(1))
            return notModified();
        res.set(http::field::last_modified, httpDate(f->mtime));
    }
    res.set(http::field::content_type, bsv(f->mime));
    if (f->size == 0) {
        res.body() = std::string(f->data);
    } else {
        auto ae = req.find(http::field::accept_encoding);
        if (res.find(http::field::content_encoding) == res.end() && ae != req.end() &&
            ae->value().find("gzip") != boost::beast::string_view::npos) {
            res.set(http::field::content_encoding, "gzip");
            // The stored gzip bytes go out as they are, with no unpacking.
            res.body() = std::string(f->data);
        } else {
            res.body() = content(*f);
        }
    }
    // Counts the bytes actually sent, so for a gzip reply this is the compressed length, not
    // f->size.
    res.content_length(res.body().size());
    return res;
}

}  // namespace vornviewer::files

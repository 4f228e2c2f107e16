// Configuration transfer steps byte by byte, and the retry wrapper.
#include "tests/vornlib/vornlib/vornprotocol/test_vornprotocol_util.h"

using vornlib::Bytes;
using vornlib::VornProtocol;
using vtest::ScriptAdapter;

namespace {

// Each test builds a fresh one, because the adapter's list of writes and the list of sleeps only
// grow. The protocol's pauses land in sleeps and take no real time.
struct Proto {
    std::shared_ptr<ScriptAdapter> a = std::make_shared<ScriptAdapter>();
    // Must stay declared after the adapter, since members are initialised in declaration order and
    // this one takes the adapter.
    VornProtocol p{a};
    std::vector<double> sleeps;
    Proto() {
        // The lambda holds this object's address, so a Proto must stay where it was built for as
        // long as the protocol may sleep.
        p.set_sleep_function([this](double s) { sleeps.push_back(s); });
    }
    /// Answers every request with these transfer status bytes in turn (the
    /// last one repeats), bus status Ok.
    void statuses(std::vector<int> st) {
        // The counter lives behind a shared pointer because the lambda is stored in a
        // std::function and may be copied; every copy has to advance the same position.
        auto i = std::make_shared<std::size_t>(0);
        a->responder = vtest::echo([st, i](const Bytes&) {
            // The index sticks at the last entry: {1, 7} answers 1, 7, 7 and so on. The list must
            // hold at least one status, or there is no entry to read.
            const int s = st[std::min(*i, st.size() - 1)];
            ++*i;
            return Bytes{static_cast<std::uint8_t>(s)};
        });
    }
    // Lists the data requests sent so far as pairs of offset and payload length. Requests of other
    // steps are left out by their first data byte, so a test may mix steps and still count chunks.
    std::vector<std::pair<int, std::size_t>> data_chunks() const {
        std::vector<std::pair<int, std::size_t>> v;
        for (std::size_t i = 0; i < a->writes.size(); ++i) {
            const Bytes d = a->request_data(i);
            // The offset travels low byte first, and three bytes precede the payload. The last
            // chunk of a 200-byte record starts 2, 171, 0 and carries 29 more bytes, which gives
            // {171, 29}.
            if (d.size() >= 3 && d[0] == 2) v.emplace_back(d[1] | (d[2] << 8), d.size() - 3);
        }
        return v;
    }
};

TEST(TransferSteps, WriteDataChunks) {
    // The sizes sit around multiples of 57. 200 is 3 * 57 + 29, 58 leaves a chunk of one byte, and
    // 57 and 114 must not be followed by an empty chunk.
    struct Case {
        std::size_t size;
        std::vector<std::pair<int, std::size_t>> chunks;
    } cases[] = {
        {200, {{0, 57}, {57, 57}, {114, 57}, {171, 29}}},
        {57, {{0, 57}}},
        {58, {{0, 57}, {57, 1}}},
        {114, {{0, 57}, {57, 57}}},
    };
    for (const auto& c : cases) {
        Proto t;
        t.statuses({1});
        auto [r, rsp] = t.p.write_user_config_data(Bytes(c.size, 0x11));
        ASSERT_TRUE(r) << c.size;
        EXPECT_EQ(r->status, 1);
        EXPECT_EQ(t.data_chunks(), c.chunks) << c.size;
        // 57 payload bytes and the 3 before them make 60 data bytes; header, length byte and CRC
        // bring the frame to 63.
        for (const auto& w : t.a->writes) EXPECT_LE(w.size(), 63u);  // a full data field at most
    }
}

TEST(TransferSteps, RefusedChunkStopsTheDataStep) {
    Proto t;
    // The second chunk is refused, and the 1s after it would let a transfer that carried on end
    // well. Two chunks instead of four, together with status 7, therefore show that the step
    // stopped there.
    t.statuses({1, 7, 1, 1});
    auto [r, rsp] = t.p.write_calibration_config_data(Bytes(200, 0));
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 7);
    EXPECT_EQ(r->type, "WriteCalibrationConfigData");
    EXPECT_EQ(t.data_chunks().size(), 2u);
}

TEST(TransferSteps, StartRequestsWithAndWithoutPassword) {
    Proto t;
    t.statuses({1});
    t.p.write_user_config_start(2, 200);
    t.p.write_user_config_start(2, 200, Bytes(10, 7));
    t.p.read_user_config_start();
    // The size 200 fills the last two bytes, low byte first. The ten password bytes of the next
    // request follow these five, hence 15.
    EXPECT_EQ(t.a->request_data(0), (Bytes{1, 2, 0, 200, 0}));
    EXPECT_EQ(t.a->request_data(1).size(), 15u);
    EXPECT_EQ(t.a->request_data(2), Bytes{4});
    // 70000 is above 65535 and does not fit the two size bytes. The exception comes before
    // anything is sent, so the count of writes stays at three.
    EXPECT_THROW(t.p.write_user_config_start(2, 70000), vornlib::LayoutError);
    EXPECT_EQ(t.a->writes.size(), 3u);
}

TEST(TransferSteps, ReadDataPieces) {
    Proto t;
    Bytes record(200);
    // 200 values fit a byte without wrapping, so each position has its own value and a misplaced
    // or repeated piece would show in the comparison.
    for (std::size_t i = 0; i < record.size(); ++i) record[i] = static_cast<std::uint8_t>(i);
    t.a->responder = vtest::echo([&record](const Bytes& req) {
        // The responder sees the whole frame, with header and length byte in front, so the offset
        // is at 3 and 4 here but at 1 and 2 in request_data() below.
        const std::size_t off = req[3] | (req[4] << 8);
        Bytes d;
        d.reserve(60);
        d.push_back(1);
        // A piece carries at most 59 record bytes, which with the status byte makes 60. The last
        // one, from offset 177, is cut to 23 bytes by the end of the record.
        for (std::size_t i = off; i < std::min<std::size_t>(off + 59, record.size()); ++i)
            d.push_back(record[i]);
        return d;
    });
    auto [r, rsp] = t.p.read_user_config_data(200);
    ASSERT_TRUE(r);
    EXPECT_EQ(*r->data, record);
    std::vector<int> offsets;
    for (std::size_t i = 0; i < t.a->writes.size(); ++i) {
        const Bytes d = t.a->request_data(i);
        offsets.push_back(d[1] | (d[2] << 8));
    }
    EXPECT_EQ(offsets, (std::vector<int>{0, 59, 118, 177}));
}

TEST(TransferSteps, ReadDataRefusedPiece) {
    Proto t;
    t.statuses({5});
    // 100 bytes would take two pieces. The refusal of the first ends the step with its status
    // kept, no data and no second request.
    auto [r, rsp] = t.p.read_calibration_config_data(100);
    ASSERT_TRUE(r);
    EXPECT_EQ(r->status, 5);
    EXPECT_FALSE(r->data);
    EXPECT_EQ(t.a->writes.size(), 1u);
}

TEST(TransferSteps, ReadStartNeedsFiveBytes) {
    Proto t;
    t.a->responder = vtest::echo([](const Bytes&) { return Bytes{1, 2, 0, 3}; });
    EXPECT_FALSE(t.p.read_user_config_start().first);
    // A queued frame goes before the responder. This one has the five data bytes that the first
    // answer lacked, so its length no longer explains the rejection.
    t.a->answers.push_back(vtest::rsp_frame(0, 1, {1, 2, 0, 3, 0}));  // wrong sequence number
    EXPECT_FALSE(t.p.read_user_config_start().first);
}

TEST(TransferSteps, WriteEndPolling) {
    struct Case {
        const char* name;
        std::vector<int> answers;
        double timeout;
        std::size_t polls;
        int status;
        const char* log;  // nullptr: no error line
    };
    // Status 3 keeps the polling going and any other status listed ends it. One pause of 0.1 s
    // belongs to each poll, so a lasting 3 is asked for the time-out divided by 0.1, rounded up:
    // 1.0 gives 10 polls, 0.15 gives 2 and 0.05 still gives 1.
    const std::vector<Case> cases = {
        {"not ready twice", {3, 3, 1}, 1.0, 3, 1, nullptr},
        {"time-out",
         {3},
         1.0,
         10,
         3,
         "ERROR:write_x_config_end: timeout while waiting on success response"},
        {"time-out 0.15 s", {3}, 0.15, 2, 3, "timeout while waiting"},
        {"time-out 0.05 s", {3}, 0.05, 1, 3, "timeout while waiting"},
        {"ok later", {2}, 1.0, 1, 2, "ERROR:write_x_config_end: unexpected response: 2"},
        {"status 0", {0}, 1.0, 1, 0, "ERROR:write_x_config_end: unexpected response: 0"},
        {"crc error", {7}, 1.0, 1, 7, "ERROR:write_x_config_end: error: 7"},
    };
    for (const auto& c : cases) {
        vtest::LogCapture log;
        Proto t;
        t.statuses(c.answers);
        auto [r, rsp] = t.p.write_user_config_end(Bytes(10, 1), c.timeout);
        // A time-out still yields a result, holding the last status received.
        ASSERT_TRUE(r) << c.name;
        EXPECT_EQ(r->status, c.status) << c.name;
        EXPECT_EQ(t.a->writes.size(), c.polls) << c.name;
        EXPECT_EQ(t.sleeps, std::vector<double>(c.polls, 0.1)) << c.name;
        // Every poll repeats the full request: one step byte and the ten bytes passed in.
        for (std::size_t i = 0; i < t.a->writes.size(); ++i)
            EXPECT_EQ(t.a->request_data(i).size(), 11u);
        if (c.log) {
            EXPECT_TRUE(log.contains(c.log)) << c.name << "\n" << log.all();
        } else {
            EXPECT_FALSE(log.contains("ERROR:")) << c.name;
        }
    }
}

TEST(TransferSteps, StepsWithoutUsableAnswer) {
    Proto t;
    t.a->responder = vtest::echo([](const Bytes&) { return Bytes{}; });  // no status byte
    EXPECT_FALSE(t.p.read_user_config_end().first);
    EXPECT_FALSE(t.p.write_user_config_start(1, 10).first);
    EXPECT_FALSE(t.p.write_user_config_data(Bytes(100, 0)).first);
    // 100 bytes need two chunks, but the first answer without a status already ends the step. The
    // start and end requests around it do not count as chunks.
    EXPECT_EQ(t.data_chunks().size(), 1u);
    EXPECT_FALSE(t.p.write_user_config_end().first);
    EXPECT_FALSE(t.p.write_user_config_data(Bytes{}).first);
}

// --- retry wrapper ------------------------------------------------------------------

TEST(RetryWrapper, SettingsAreChecked) {
    // Returns the text of the rejection, or an empty text when the settings are accepted. Another
    // type of exception would escape and fail the test.
    auto msg = [](double nb, double delay, double backoff) -> std::string {
        try {
            VornProtocol::_retry(nb, delay, backoff);
        } catch (const std::invalid_argument& e) {
            return e.what();
        }
        return "";
    };
    EXPECT_EQ(msg(0, 0.2, 0.5), "backoff must be greater than 1");
    EXPECT_EQ(msg(0, 0.2, 1), "");
    EXPECT_EQ(msg(-1, 0.2, 1), "nb_tries must be 0 or greater");
    EXPECT_EQ(msg(0, 0, 1), "delay must be greater than 0");
    // Both the count and the backoff are out of range here, which pins the order of the checks:
    // backoff comes first.
    EXPECT_EQ(msg(-1, 0.2, 0.5), "backoff must be greater than 1");
}

// A measuring read whose Trigger is refused n times, then works.
void failing_measure(Proto& t, int failures) {
    auto left = std::make_shared<int>(failures);
    t.a->responder = [left](const Bytes& req) {
        // The sequence number sits in the top two bits of the header and is echoed, so that the
        // protocol takes the frame as the answer to its request.
        const int seq = (req[0] >> 6) & 3;
        if ((req[0] & 0x1F) == 12) {
            if (*left > 0) {
                --*left;
                return vtest::rsp_frame(13, seq);
            }
            return vtest::rsp_frame(0, seq);
        }
        // One data byte is the shortest valid answer to a measuring read (1 + 4n with n = 0), so a
        // read gets its record once the trigger passes.
        return vtest::rsp_frame(0, seq, {0});
    };
}

// Each attempt of a measuring read sends one trigger, so this counts the attempts.
std::size_t triggers(const Proto& t) {
    std::size_t n = 0;
    for (std::size_t i = 0; i < t.a->writes.size(); ++i) n += t.a->request_cmd(i) == 12;
    return n;
}

TEST(RetryWrapper, Table) {
    struct Case {
        const char* name;
        std::optional<double> nb, delay, backoff;
        int failures;
        std::size_t calls;
        std::vector<double> pauses;
        bool record;
        std::vector<std::string> warnings;
    };
    // Nine failures outlast every count used, so those cases end without a record after 1 + count
    // calls. The pause is multiplied by the factor after each failure: 0.1 and 2 give 0.1, 0.2.
    // Unset values fall back to a pause of 0.2 and a factor of 1.
    const std::vector<Case> cases = {
        {"defaults", std::nullopt, std::nullopt, std::nullopt, 9, 1, {}, false, {}},
        {"two repeats, growing pause",
         2,
         0.1,
         2,
         9,
         3,
         {0.1, 0.2},
         false,
         {"'VornProtocol.read_current_data' unsuccessful on 1. try",
          "'VornProtocol.read_current_data' unsuccessful on 2. try"}},
        {"fails once",
         3,
         std::nullopt,
         std::nullopt,
         1,
         2,
         {0.2},
         true,
         {"'VornProtocol.read_current_data' unsuccessful on 1. try"}},
        {"count only keeps pause and factor",
         2,
         std::nullopt,
         std::nullopt,
         9,
         3,
         {0.2, 0.2},
         false,
         {}},
        {"zero count leaves the default", 0, 0.5, std::nullopt, 9, 1, {}, false, {}},
    };
    for (const auto& c : cases) {
        vtest::LogCapture log;
        Proto t;
        t.p.set_retry_obj(c.nb, c.delay, c.backoff);
        failing_measure(t, c.failures);
        auto [r, rsp] = t.p.read_current_data(true, -1);
        EXPECT_EQ(r.has_value(), c.record) << c.name;
        EXPECT_EQ(triggers(t), c.calls) << c.name;
        EXPECT_EQ(t.sleeps, c.pauses) << c.name;
        std::vector<std::string> warnings;
        for (const auto& l : log.lines())
            if (l.rfind("WARNING:", 0) == 0) warnings.push_back(l.substr(8));
        // An empty list means that no warning may appear only when there was a single call. For a
        // case with repeats it means that the texts are not compared.
        if (!c.warnings.empty() || c.calls == 1) {
            EXPECT_EQ(warnings, c.warnings) << c.name;
        }
    }
}

TEST(RetryWrapper, ResetIsNeverRepeatedAndErrorsAreNotRetried) {
    Proto t;
    t.p.set_retry_obj(3);
    t.a->responder = [](const Bytes& req) { return vtest::rsp_frame(13, (req[0] >> 6) & 3); };
    EXPECT_FALSE(t.p.reset(1).first);
    EXPECT_EQ(t.a->writes.size(), 1u);

    Proto u;
    u.p.set_retry_obj(3);
    u.a->responder = vtest::echo([](const Bytes&) { return Bytes(6, 0); });  // not 1 + 4n bytes
    // The wrapper repeats a call that returns no result, but an exception passes straight through
    // it, so one request is all that goes out.
    EXPECT_THROW(u.p.read_current_data(false), vornlib::LayoutError);
    EXPECT_EQ(u.a->writes.size(), 1u);
}

TEST(RetryWrapper, RepeatsATransferStepWhole) {
    Proto t;
    t.p.set_retry_obj(1, 0.01);
    auto n = std::make_shared<int>(0);
    t.a->responder = [n](const Bytes& req) {
        const int seq = (req[0] >> 6) & 3;
        // The second chunk's first answer is lost; then all is well.
        if (++*n == 2) return Bytes{};
        return vtest::rsp_frame(0, seq, {1});
    };
    auto [r, rsp] = t.p.write_user_config_data(Bytes(100, 0));
    ASSERT_TRUE(r);
    // The repeat starts again at offset 0 and does not resume at the lost chunk, because the
    // wrapper surrounds the whole step.
    EXPECT_EQ(t.data_chunks(),
              (std::vector<std::pair<int, std::size_t>>{{0, 57}, {57, 43}, {0, 57}, {57, 43}}));
}

}  // namespace

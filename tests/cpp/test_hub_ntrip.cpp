// The corrections client's pieces without a network: the caster URL and request, the caster's
// answer in every cut (chunked transfer, the source table of a real caster, errors), GGA from
// the recordings' NAV-PVT against the independent decoder's TPV, and the port writer over a
// pseudo-terminal (whole frames, bounded queue, the module's own writes, a device gone).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <fstream>
#include <functional>
#include <iterator>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gga.hpp"
#include "nmea.hpp"
#include "ntrip_proto.hpp"
#include "port_writer.hpp"
#include "pvt.hpp"
#include "rtcm3.hpp"
#include "ubx/ubx.hpp"

namespace {

using namespace zq::hub;
using namespace std::chrono_literals;

std::string read_text(const std::string& name) {
    std::ifstream f(std::string(ZQ_CAPTURES_DIR) + "/" + name, std::ios::binary);
    EXPECT_TRUE(f.good()) << name;
    return {std::istreambuf_iterator<char>(f), std::istreambuf_iterator<char>()};
}

std::vector<uint8_t> bytes(std::string_view s) {
    return {s.begin(), s.end()};
}

std::string as_text(const std::vector<uint8_t>& v) {
    return {v.begin(), v.end()};
}

// ---------------------------------------------------------------------------------------------
// URL and request

TEST(NtripUrl, PartsDefaultsAndRedaction) {
    auto u = ntrip::parse_url("ntrip://alice:s%40cr%3At@caster.example:2102/MOUNT1");
    EXPECT_EQ(u.host, "caster.example");
    EXPECT_EQ(u.port, 2102);
    EXPECT_EQ(u.mount, "MOUNT1");
    EXPECT_EQ(u.user, "alice");
    EXPECT_EQ(u.password, "s@cr:t");
    EXPECT_EQ(u.redacted(), "ntrip://***:***@caster.example:2102/MOUNT1");
    EXPECT_EQ(u.redacted().find("alice"), std::string::npos);

    u = ntrip::parse_url("caster.example/M");
    EXPECT_EQ(u.port, ntrip::kDefaultPort);
    EXPECT_FALSE(u.has_credentials);
    EXPECT_EQ(u.redacted(), "ntrip://caster.example:2101/M");

    // An '@' in an unencoded password: the last '@' ends the credentials.
    u = ntrip::parse_url("http://bob:p@ss@[::1]:2101/");
    EXPECT_EQ(u.password, "p@ss");
    EXPECT_EQ(u.host, "::1");
    EXPECT_EQ(u.mount, "");
    EXPECT_EQ(u.host_header(), "[::1]:2101");
}

TEST(NtripUrl, BadUrlsAreRefusedWithoutSayingTheSecret) {
    for (const char* bad : {"ntrip://user:SECRETPW@/M", "ntrip://user:SECRETPW@h:0/M",
                            "ntrip://user:SECRETPW@h:99999/M", "ntrip://user:SECRETPW@h:12x/M",
                            "https://user:SECRETPW@h/M", "ntrip://user:SECRETPW@h/M\r\nX: y",
                            "ntrip://user:SECRETPW@h/M N", "ntrip://user:SECRETPW%zz@h/M",
                            "ntrip://user:SECRETPW@[::1/M"}) {
        try {
            ntrip::parse_url(bad);
            ADD_FAILURE() << "accepted " << bad;
        } catch (const std::invalid_argument& e) {
            EXPECT_EQ(std::string(e.what()).find("SECRETPW"), std::string::npos) << e.what();
            EXPECT_EQ(std::string(e.what()).find("user"), std::string::npos) << e.what();
        }
    }
}

TEST(NtripRequest, V1AndV2FormsAsCastersReadThem) {
    EXPECT_EQ(ntrip::base64("user:pass"), "dXNlcjpwYXNz");  // as RTKLIB sends it
    EXPECT_EQ(ntrip::base64(""), "");
    EXPECT_EQ(ntrip::base64("a"), "YQ==");
    EXPECT_EQ(ntrip::base64("ab"), "YWI=");

    const auto url = ntrip::parse_url("ntrip://user:pass@127.0.0.1:2101/TEST");
    const std::string gga =
        "$GPGGA,120000.00,4730.0000000,N,00830.0000000,E,1,09,1.50,400.000,M,47.000,M,,*5C";
    const std::string v1 = ntrip::build_request(url, ntrip::Version::v1, gga, "zq/1");
    EXPECT_EQ(v1,
              "GET /TEST HTTP/1.0\r\nHost: 127.0.0.1:2101\r\nUser-Agent: NTRIP zq/1\r\n"
              "Authorization: Basic dXNlcjpwYXNz\r\nAccept: */*\r\nConnection: close\r\n\r\n" +
                  gga + "\r\n");
    const std::string v2 = ntrip::build_request(url, ntrip::Version::v2, gga, "zq/1");
    EXPECT_EQ(v2.rfind("GET /TEST HTTP/1.1\r\n", 0), 0u);
    EXPECT_NE(v2.find("\r\nNtrip-Version: Ntrip/2.0\r\n"), std::string::npos);
    EXPECT_NE(v2.find("\r\nNtrip-GGA: " + gga + "\r\n"), std::string::npos);
    EXPECT_EQ(v2.substr(v2.size() - 4), "\r\n\r\n");  // nothing after the header block
    const std::string table =
        ntrip::build_request(ntrip::parse_url("h:1/"), ntrip::Version::v2, "", "zq/1");
    EXPECT_EQ(table.rfind("GET / HTTP/1.1\r\n", 0), 0u);
    EXPECT_EQ(table.find("Authorization"), std::string::npos);
    EXPECT_EQ(table.find("Ntrip-GGA"), std::string::npos);
}

// ---------------------------------------------------------------------------------------------
// The caster's answer

struct Read {
    ntrip::ResponseReader reader;
    std::vector<uint8_t> body;
    bool ok = true;
};

// Feeds WIRE in pieces of CUT bytes.
Read read_answer(std::string_view wire, std::size_t cut) {
    Read r;
    for (std::size_t at = 0; at < wire.size() && r.ok; at += cut) {
        const auto piece = bytes(wire.substr(at, cut));
        r.ok = r.reader.feed(piece, r.body);
    }
    return r;
}

std::string chunked(std::string_view data, std::size_t size) {
    std::string out;
    for (std::size_t at = 0; at < data.size(); at += size) {
        const auto piece = data.substr(at, size);
        char head[32];
        std::snprintf(head, sizeof head, "%zx%s\r\n", piece.size(), at % 2 ? ";ext=v" : "");
        out += head;
        out += piece;
        out += "\r\n";
    }
    return out + "0\r\n\r\n";
}

TEST(NtripAnswer, DataBehindEveryKindOfSuccessInAnyCut) {
    // Bytes that look like a line end, a chunk header and a preamble must pass through as data.
    std::string data;
    for (int i = 0; i < 600; ++i)
        data.push_back(static_cast<char>((i * 37) ^ (i >> 3)));
    data += "\r\n0\r\n\r\n\xd3";
    const std::string icy = "ICY 200 OK\r\n" + data;
    const std::string plain = "HTTP/1.1 200 OK\r\nContent-Type: gnss/data\r\n\r\n" + data;
    const std::string chunk =
        "HTTP/1.1 200 OK\r\nNtrip-Version: Ntrip/2.0\r\nContent-Type: gnss/data\r\n"
        "Transfer-Encoding: chunked\r\n\r\n" +
        chunked(data, 97);
    for (std::size_t cut :
         {std::size_t{1}, std::size_t{2}, std::size_t{5}, std::size_t{96}, std::size_t{4096}}) {
        for (const auto* wire : {&icy, &plain, &chunk}) {
            const Read r = read_answer(*wire, cut);
            ASSERT_TRUE(r.ok) << r.reader.error() << " cut " << cut;
            EXPECT_TRUE(r.reader.head_done());
            EXPECT_EQ(as_text(r.body), data) << "cut " << cut;
        }
        const Read c = read_answer(chunk, cut);
        EXPECT_EQ(c.reader.answer(), ntrip::Answer::http_data);
        EXPECT_TRUE(c.reader.chunked());
        EXPECT_TRUE(c.reader.body_complete());
        EXPECT_EQ(read_answer(icy, cut).reader.answer(), ntrip::Answer::icy);
    }
}

TEST(NtripAnswer, RefusalsAreToldApart) {
    struct Case {
        std::string wire;
        ntrip::Answer answer;
        int code;
    };
    const Case cases[] = {
        {"HTTP/1.0 401 Unauthorized\r\n\r\n", ntrip::Answer::unauthorized, 401},
        {"HTTP/1.1 401 Unauthorized\r\nWWW-Authenticate: Basic realm=\"x\"\r\nContent-Length: "
         "5\r\n\r\nnope!",
         ntrip::Answer::unauthorized, 401},
        {"HTTP/1.1 404 Not Found\r\n\r\n", ntrip::Answer::refused, 404},
        {"SOURCETABLE 200 OK\r\nContent-Length: 16\r\n\r\nENDSOURCETABLE\r\n",
         ntrip::Answer::sourcetable, 0},
        {"HTTP/1.1 200 OK\r\nContent-Type: gnss/sourcetable\r\nContent-Length: "
         "16\r\n\r\nENDSOURCETABLE\r\n",
         ntrip::Answer::sourcetable, 200},
    };
    for (const Case& c : cases) {
        const Read r = read_answer(c.wire, 3);
        EXPECT_TRUE(r.reader.head_done()) << c.wire;
        EXPECT_EQ(r.reader.answer(), c.answer) << c.wire;
        EXPECT_EQ(r.reader.status_code(), c.code) << c.wire;
    }
    // Not NTRIP at all: an error line, an HTML page, binary noise, endless status line.
    for (std::string wire : {std::string("ERROR - Bad Mountpoint\r\n"),
                             std::string("<html><body>It works</body></html>\n"),
                             std::string("\xd3\x00\x13garbage\n", 12), std::string(5000, 'A')}) {
        const Read r = read_answer(wire, 7);
        EXPECT_FALSE(r.ok) << wire.substr(0, 30);
        EXPECT_EQ(r.reader.answer(), ntrip::Answer::refused);
        EXPECT_TRUE(r.body.empty());
        EXPECT_LE(r.reader.status_line().size(), 80u);
    }
    // A header block without end is cut off at its bound, not held without limit.
    std::string endless = "HTTP/1.1 200 OK\r\n";
    while (endless.size() < 40000)
        endless += "X-Pad: 0123456789abcdef\r\n";
    EXPECT_FALSE(read_answer(endless, 1000).ok);
    // Chunk sizes that are not hex, or absurd, end the stream.
    for (const char* bad : {"zz\r\nabc\r\n", "3\r\nabcX", "fffffffffff\r\n"}) {
        const std::string wire =
            std::string("HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n") + bad;
        const Read r = read_answer(wire, 4);
        EXPECT_FALSE(r.ok) << bad;
        EXPECT_TRUE(r.reader.head_done());
    }
}

TEST(NtripSourceTable, ARealCastersAnswer) {
    // The recording stripped the CRs: put the wire form back (its Content-Length counts them).
    std::string log = read_text("ntrip_sourcetable.log");
    std::string wire;
    for (std::size_t at = 0; at < log.size();) {
        const auto nl = log.find('\n', at);
        const std::string line = log.substr(at, nl - at);
        at = nl == std::string::npos ? log.size() : nl + 1;
        if (!line.empty() && line[0] == '#') continue;
        wire += line + "\r\n";
    }
    const Read r = read_answer(wire, 13);
    ASSERT_TRUE(r.ok) << r.reader.error();
    EXPECT_EQ(r.reader.answer(), ntrip::Answer::sourcetable);
    EXPECT_EQ(r.reader.content_length(), 2364u);
    EXPECT_TRUE(r.reader.body_complete());
    const auto table = ntrip::parse_sourcetable(as_text(r.body));
    EXPECT_TRUE(table.complete);
    int str = 0, cas = 0, net = 0;
    for (const auto& rec : table.records) {
        str += rec.type == "STR";
        cas += rec.type == "CAS";
        net += rec.type == "NET";
    }
    EXPECT_EQ(str, 4);
    EXPECT_EQ(cas, 15);
    EXPECT_EQ(net, 1);
    const auto& last = table.records.back();
    ASSERT_EQ(last.type, "STR");
    ASSERT_GE(last.fields.size(), 17u);
    EXPECT_EQ(last.fields[0], "EPS");      // mountpoint
    EXPECT_EQ(last.fields[2], "RTCM2.3");  // format
    EXPECT_EQ(last.fields[8], "52.48");    // latitude
    EXPECT_EQ(last.fields[10], "1");       // nmea: the caster wants GGA
    EXPECT_EQ(last.fields[14], "B");       // authentication

    const auto quoted = ntrip::parse_sourcetable("STR;\"A;B\";x\r\nSTR;C\r\n");
    ASSERT_EQ(quoted.records.size(), 2u);
    EXPECT_FALSE(quoted.complete);
    EXPECT_EQ(quoted.records[0].fields[0], "A;B");
    EXPECT_EQ(quoted.records[0].fields[1], "x");
}

// ---------------------------------------------------------------------------------------------
// GGA

double nmea_degrees(const std::string& field, const std::string& hemi, int deg_digits) {
    const double deg = std::stod(field.substr(0, deg_digits));
    const double min = std::stod(field.substr(deg_digits));
    const double v = deg + min / 60.0;
    return hemi == "S" || hemi == "W" ? -v : v;
}

std::vector<std::string> split(const std::string& s, char sep) {
    std::vector<std::string> out(1);
    for (char c : s) {
        if (c == sep) {
            out.emplace_back();
        } else {
            out.back().push_back(c);
        }
    }
    return out;
}

// One value of a flat JSON line, as text: `"KEY":` up to the next ',' or '}' (quotes taken
// off); empty when absent. (By hand: std::regex trips g++ 12's maybe-uninitialized warning in
// the sanitizer build.)
std::string json_value(const std::string& line, const std::string& key) {
    const std::string tag = "\"" + key + "\":";
    const auto at = line.find(tag);
    if (at == std::string::npos) return {};
    auto begin = at + tag.size();
    auto end = line.find_first_of(",}", begin);
    std::string v = line.substr(begin, end - begin);
    if (v.size() >= 2 && v.front() == '"') v = v.substr(1, v.size() - 2);
    return v;
}

struct Tpv {
    std::string hhmmss;  // as GGA writes it: hhmmss.ss
    int status = 1;
    double lat = 0, lon = 0, alt_hae = 0, alt_msl = 0;
};

std::vector<Tpv> tpvs_of(const std::string& chk) {
    std::vector<Tpv> out;
    std::istringstream in(chk);
    for (std::string line; std::getline(in, line);) {
        if (line.find("\"class\":\"TPV\"") == std::string::npos) continue;
        const std::string time = json_value(line, "time");  // 2017-07-19T08:50:00.800Z
        if (time.size() < 20 || json_value(line, "lat").empty() ||
            json_value(line, "altMSL").empty())
            continue;
        Tpv t;
        char hhmmss[16];
        std::snprintf(hhmmss, sizeof hhmmss, "%s%s%05.2f", time.substr(11, 2).c_str(),
                      time.substr(14, 2).c_str(), std::stod(time.substr(17, time.size() - 18)));
        t.hhmmss = hhmmss;
        if (const auto st = json_value(line, "status"); !st.empty()) t.status = std::stoi(st);
        t.lat = std::stod(json_value(line, "lat"));
        t.lon = std::stod(json_value(line, "lon"));
        t.alt_hae = std::stod(json_value(line, "altHAE"));
        t.alt_msl = std::stod(json_value(line, "altMSL"));
        out.push_back(t);
    }
    return out;
}

TEST(Gga, FromTheRecordingsMatchesTheIndependentDecode) {
    // Every NAV-PVT of the recordings as GGA, against the independent decoder's TPV of the same
    // epoch (same time): position, altitude, geoid separation, DGPS status.
    for (const char* name : {"ublox-neo-m8n.log", "ublox-zed-f9p-hp.log"}) {
        const auto tpvs = tpvs_of(read_text(std::string(name) + ".chk"));
        ASSERT_GT(tpvs.size(), 20u) << name;
        const std::vector<uint8_t> stream =
            bytes(read_text(name));  // the scanner reads it in place
        ubx::Scanner scanner;
        scanner.feed(stream);
        int compared = 0;
        while (auto f = scanner.next()) {
            const auto pvt = decode_pvt(f->raw);
            if (!pvt) continue;
            const auto gga = gga_from_pvt(*pvt);
            ASSERT_TRUE(gga) << name;
            // Checksum and shape as an NMEA reader takes them.
            const std::string line = *gga + "\r\n";
            EXPECT_TRUE(nmea::valid_sentence(bytes(line))) << *gga;
            const auto star = gga->find('*');
            const auto fields = split(gga->substr(1, star - 1), ',');
            ASSERT_EQ(fields.size(), 15u) << *gga;
            EXPECT_EQ(fields[0], "GPGGA");
            const auto t = std::find_if(tpvs.begin(), tpvs.end(),
                                        [&](const Tpv& x) { return x.hhmmss == fields[1]; });
            ASSERT_NE(t, tpvs.end()) << name << ": no TPV at " << fields[1];
            EXPECT_NEAR(nmea_degrees(fields[2], fields[3], 2), t->lat, 2e-7) << *gga;
            EXPECT_NEAR(nmea_degrees(fields[4], fields[5], 3), t->lon, 2e-7) << *gga;
            EXPECT_NEAR(std::stod(fields[9]), t->alt_msl, 0.0015) << *gga;
            EXPECT_NEAR(std::stod(fields[11]), t->alt_hae - t->alt_msl, 0.0015) << *gga;
            EXPECT_EQ(fields[6] == "2", t->status == 2) << *gga << " status " << t->status;
            ++compared;
        }
        EXPECT_GT(compared, 20) << name;
    }
}

TEST(Gga, QualityAndTheFixesNotSent) {
    Pvt p;
    p.fixType = 3;
    p.gnssFixOk = true;
    p.lat = -1;  // just south of the equator: S, not N
    p.lon = -1800000000;
    p.hour = 23;
    p.min = 59;
    p.second = 59;
    p.nano = 996'000'000;  // rounds into the next day
    p.numSV = 4;
    p.pDOP = 123;
    auto g = gga_from_pvt(p);
    ASSERT_TRUE(g);
    EXPECT_EQ(g->substr(0, 63), "$GPGGA,000000.00,0000.0000060,S,18000.0000000,W,1,04,1.23,0.000");
    p.nano = -16'000'000;  // the fields were rounded up
    EXPECT_EQ(gga_from_pvt(p)->substr(7, 9), "235958.98");
    EXPECT_EQ(gga_quality(p), 1);
    p.difSoln = true;
    EXPECT_EQ(gga_quality(p), 2);
    p.carrSoln = 1;
    EXPECT_EQ(gga_quality(p), 5);
    p.carrSoln = 2;
    EXPECT_EQ(gga_quality(p), 4);
    p.fixType = 1;
    EXPECT_EQ(gga_quality(p), 6);
    for (auto spoil :
         {+[](Pvt& q) { q.fixType = 0; }, +[](Pvt& q) { q.fixType = 5; },
          +[](Pvt& q) { q.gnssFixOk = false; }, +[](Pvt& q) { q.invalidLlh = true; }}) {
        Pvt q = p;
        q.fixType = 3;
        spoil(q);
        EXPECT_FALSE(gga_from_pvt(q));
    }
}

// ---------------------------------------------------------------------------------------------
// The port writer, over a pseudo-terminal in raw mode

struct Pty {
    int master = -1;
    int slave = -1;
    Pty() {
        master = posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        grantpt(master);
        unlockpt(master);
        slave = ::open(ptsname(master), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC);
        EXPECT_GE(slave, 0);
        termios t{};
        tcgetattr(slave, &t);
        cfmakeraw(&t);
        tcsetattr(slave, TCSANOW, &t);
    }
    ~Pty() {
        if (master >= 0) ::close(master);
        if (slave >= 0) ::close(slave);
    }
    // What the master side has to read, waiting until WANT bytes or the deadline.
    std::vector<uint8_t> read(std::size_t want, std::chrono::seconds deadline = 20s) {
        std::vector<uint8_t> out;
        const auto until = std::chrono::steady_clock::now() + deadline;
        while (out.size() < want && std::chrono::steady_clock::now() < until) {
            pollfd p{master, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            uint8_t buf[4096];
            const ssize_t n = ::read(master, buf, sizeof buf);
            if (n <= 0) break;
            out.insert(out.end(), buf, buf + n);
        }
        return out;
    }
};

std::vector<uint8_t> rtcm_frame(uint16_t type, std::size_t payload_len, uint8_t fill) {
    std::vector<uint8_t> f = {rtcm3::kPreamble, static_cast<uint8_t>(payload_len >> 8),
                              static_cast<uint8_t>(payload_len)};
    f.push_back(static_cast<uint8_t>(type >> 4));
    f.push_back(static_cast<uint8_t>(type << 4));
    for (std::size_t i = 2; i < payload_len; ++i)
        f.push_back(static_cast<uint8_t>(fill + i));
    const uint32_t crc = rtcm3::crc24q(f);
    f.push_back(static_cast<uint8_t>(crc >> 16));
    f.push_back(static_cast<uint8_t>(crc >> 8));
    f.push_back(static_cast<uint8_t>(crc));
    return f;
}

bool wait_until(const std::function<bool()>& done, std::chrono::seconds limit = 20s) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

TEST(PortWriter, WholeFramesInOrderAndAResumeOnANewPort) {
    Pty pty;
    PortWriter w;
    std::vector<uint8_t> want;
    // Frames before any port wait for one.
    for (int i = 0; i < 5; ++i) {
        const auto f = rtcm_frame(1077, 200 + i, static_cast<uint8_t>(i));
        ASSERT_TRUE(w.submit(f));
        want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(w.stats().queued_frames, 5u);
    w.attach(::dup(pty.slave));
    for (int i = 0; i < 50; ++i) {
        const auto f = rtcm_frame(1005 + i % 3, 1 + (i * 131) % 1023, static_cast<uint8_t>(i));
        ASSERT_TRUE(w.submit(f));
        want.insert(want.end(), f.begin(), f.end());
    }
    EXPECT_EQ(pty.read(want.size()), want);
    ASSERT_TRUE(w.drain(20s));
    EXPECT_EQ(w.stats().frames_written, 55u);
    EXPECT_EQ(w.stats().dropped.total(), 0u);

    // The device goes (the far side closes): the frame in hand is dropped and counted, the
    // writer waits for the next port and resumes there.
    Pty next;
    ::close(pty.master);
    pty.master = -1;
    const auto lost = rtcm_frame(1230, 8, 0);
    w.submit(lost);
    ASSERT_TRUE(wait_until([&] { return w.stats().dropped.write_failed == 1; }));
    EXPECT_FALSE(w.stats().attached);
    const auto later = rtcm_frame(1019, 61, 7);
    w.submit(later);
    w.attach(::dup(next.slave));
    EXPECT_EQ(next.read(later.size()), later);
    EXPECT_EQ(w.stats().attaches, 2u);
    w.stop();
    EXPECT_FALSE(w.submit(later));
    EXPECT_EQ(w.stats().dropped.stopped, 1u);
}

TEST(PortWriter, ASlowPortKeepsTheQueueBoundedAndStaleFramesAreNotWrittenLate) {
    Pty pty;
    PortWriterOptions o;
    o.max_queue_bytes = 8 * 1024;
    o.write_timeout = 0.2;
    o.max_age = 3600;
    PortWriter w(o);
    w.attach(::dup(pty.slave));
    // Nobody reads the master: the terminal's buffer fills, then the queue.
    const auto f = rtcm_frame(1077, 1000, 1);
    for (int i = 0; i < 400; ++i) {
        w.submit(f);
        ASSERT_LE(w.stats().queued_bytes, o.max_queue_bytes);
    }
    const auto s = w.stats();
    EXPECT_GT(s.dropped.queue_full, 0u);
    // Reading again: whatever arrives splits into whole frames, except where a write timed out
    // part-way (counted as partial).
    std::atomic<bool> reading{true};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        while (reading) {
            auto part = pty.read(1, 1s);
            got.insert(got.end(), part.begin(), part.end());
        }
    });
    ASSERT_TRUE(w.drain(30s));
    reading = false;
    reader.join();
    const auto end = w.stats();
    if (got.size() < end.bytes_written) {
        const auto rest = pty.read(end.bytes_written - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got.size(), end.bytes_written);
    rtcm3::Framer framer;
    framer.feed(got);
    uint64_t whole = 0;
    while (framer.next())
        ++whole;
    EXPECT_EQ(whole, end.frames_written);
    EXPECT_EQ(framer.stats().bad_crc + framer.stats().skipped_bytes > 0, end.partial_frames > 0);
    EXPECT_EQ(end.frames_written + end.dropped.total(), 400u);

    // A frame that waited longer than max_age is dropped, not written late.
    PortWriterOptions quick;
    quick.max_age = 0.05;
    PortWriter stale(quick);
    stale.submit(f);
    std::this_thread::sleep_for(100ms);  // the age itself is what is under test
    Pty other;
    stale.attach(::dup(other.slave));
    stale.submit(rtcm_frame(1005, 19, 2));
    ASSERT_TRUE(stale.drain(20s));
    EXPECT_EQ(stale.stats().dropped.stale, 1u);
    EXPECT_EQ(stale.stats().frames_written, 1u);
}

TEST(PortWriter, TheModulesOwnWriteIsNeverInsideAFrame) {
    Pty pty;
    PortWriter w;
    w.attach(::dup(pty.slave));
    const std::vector<uint8_t> cmd = ubx::make_frame(0x06, 0x11, std::vector<uint8_t>{8, 0});
    std::atomic<bool> done{false};
    std::thread module([&] {
        for (int i = 0; i < 300; ++i) {
            w.begin_external();
            // Byte by byte, as a slow writer would: the hub must not come in between.
            for (uint8_t b : cmd)
                while (::write(pty.slave, &b, 1) != 1)
                    std::this_thread::yield();
            w.end_external();
        }
        done = true;
    });
    std::atomic<bool> reading{true};
    std::vector<uint8_t> got;
    std::thread reader([&] {
        while (reading) {
            auto part = pty.read(1, 1s);
            got.insert(got.end(), part.begin(), part.end());
        }
    });
    for (int i = 0; i < 600; ++i)
        w.submit(rtcm_frame(1077, 10 + (i * 7) % 300, static_cast<uint8_t>(i)));
    module.join();
    ASSERT_TRUE(w.drain(20s));
    const std::size_t want = w.stats().bytes_written + 300 * cmd.size();
    reading = false;
    reader.join();
    // Everything is written by now: the rest waits in the terminal.
    if (got.size() < want) {
        const auto rest = pty.read(want - got.size());
        got.insert(got.end(), rest.begin(), rest.end());
    }
    EXPECT_EQ(got.size(), want);
    // Every byte is in a whole RTCM 3 frame or a whole command.
    std::size_t at = 0, frames = 0, cmds = 0;
    while (at < got.size()) {
        if (got.size() - at >= cmd.size() && std::equal(cmd.begin(), cmd.end(), got.begin() + at)) {
            at += cmd.size();
            ++cmds;
            continue;
        }
        const auto n = rtcm3::payload_length(std::span(got).subspan(at));
        ASSERT_TRUE(n) << "stray byte at " << at;
        ASSERT_TRUE(rtcm3::valid_frame(std::span(got).subspan(at, *n + 6)))
            << "broken frame at " << at;
        at += *n + 6;
        ++frames;
    }
    EXPECT_EQ(cmds, 300u);
    EXPECT_EQ(frames + w.stats().dropped.total(), 600u);
    EXPECT_EQ(w.stats().external_writes, 300u);
}

}  // namespace

/*
 * Turns a catalog entry's brand, model and channel addresses into operator notes, checks notes
 * that come with an entry, classifies a typed host address, and picks the guide text for a
 * transport. The Korean constants are the key of the whole scheme: reviewed_notes passes them to
 * note(), which looks up the English twin in CONNECTION_NOTE_EN by comparing the text.
 * validate_notes accepts the shape that note() builds, so both must change together. ip_review
 * works on a 32-bit number from parse_ipv4 and tests it against network ranges. There is no
 * mutable state and no required order of calls.
 */
#include "catalog/connection_notes.h"

#include "roasters/profile_checks.h"
#include "roasters/roaster_profile.h"

#include "core/text_util.h"

#include <algorithm>
#include <cstdint>
#include <set>

namespace kt {

using profile_detail::fail;

namespace {

// The note texts double as lookup keys. The table below and reviewed_notes use the same constants,
// so a rewording here reaches both; a text written out a second time elsewhere would stop matching
// after the next edit.
constexpr std::string_view NOTE_PRESET_IP =
    "기기 화면에서 IP를 확인해 입력하세요. 프리셋의 기본 IP는 현장 주소로 사용할 수 없어 비웠습니다.";
constexpr std::string_view NOTE_RM20 =
    "RM20 일부 펌웨어는 Simatic 상태 DB를 읽지 못합니다. 제조사에 확인하고 Legacy 기종을 선택하세요.";
constexpr std::string_view NOTE_AUTONICS =
    "Autonics TK 등은 소수점 설정에 따라 배율이 달라집니다. 읽기 시험에서 기기 표시창과 비교하고 현장 맞춤의 배율을 조정하세요.";
constexpr std::string_view NOTE_SCM = "SCM-US48I(FTDI) 컨버터와 실제 포트를 확인하세요. 기본 온도는 정수 °C(배율 1)입니다.";
constexpr std::string_view NOTE_DECIMAL =
    "컨트롤러 소수점 설정에 따라 배율이 달라질 수 있습니다. 읽기 시험에서 기기 표시창과 비교하고 현장 맞춤의 배율을 조정하세요.";
constexpr std::string_view NOTE_MOELLER = "2014년 6월 이전 Moeller PLC 기기는 지원하지 않습니다. Siemens PLC인지 확인하세요.";
constexpr std::string_view NOTE_PANEL_IP = "터치 패널 IP의 마지막 숫자에서 1을 뺀 값이 PLC IP입니다. 기기 화면에서 확인하세요.";
constexpr std::string_view NOTE_WXA = "WxA+는 제조사의 잠금 해제 코드가 있어야 온도를 읽을 수 있습니다.";
constexpr std::string_view NOTE_PANEL_NUMBERS =
    "웹 안내의 패널 번호(1120·1000)와 프리셋(1000·1200)이 다릅니다. 실제 패널·주소를 확인해 현장 맞춤에서 조정하세요.";
constexpr std::string_view NOTE_ASCII_GUIDE =
    "웹 안내는 ASCII, 프리셋은 RTU인 기종이 있습니다. 실제 통신 방식·단위·배율을 확인해 현장 맞춤에서 조정하세요.";
constexpr std::string_view NOTE_RTU_GUIDE = "웹 안내는 RTU, 프리셋은 ASCII입니다. 컨트롤러 통신 메뉴를 확인해 현장 맞춤에서 조정하세요.";
constexpr std::string_view NOTE_REMOTE = "원격 제어는 기기 패널에서 외부 제어를 허용해야 합니다. 펌웨어·옵션은 제조사에 확인하세요.";
constexpr std::string_view NOTE_BAUD =
    "프리셋 속도는 57800 baud이며 57600의 오타 가능성이 있습니다. 컨트롤러 값을 확인해 현장 맞춤에서 조정하세요.";
constexpr std::string_view NOTE_PLACEHOLDER =
    "프리셋 온도 주소가 자리표시값이거나 BT·ET가 같습니다. 제조사 주소 사양을 확인하기 전에는 지원하지 않습니다.";

// The match is exact and case-sensitive: "AT" passes, "at" does not. A value that is not a string
// is refused before get_ref, which would throw on it.
bool is_note_source(const Json& v) {
    if (!v.is_string()) return false;
    const auto& s = v.get_ref<const std::string&>();
    return std::find(NOTE_SOURCES.begin(), NOTE_SOURCES.end(), s) != NOTE_SOURCES.end();
}

// `korean` must be the text of a CONNECTION_NOTE_EN row, because the lookup result is dereferenced
// without a test. A new note therefore needs its table row before reviewed_notes may use it.
Json note(std::string_view korean, std::initializer_list<const char*> sources) {
    Json ids = Json::array();
    for (const char* s : sources) ids.push_back(s);
    // A braced list of pairs that start with a string becomes a JSON object, here with exactly the
    // three keys validate_notes allows.
    return Json{{"text", std::string(korean)}, {"en", std::string(*connection_note_en(korean))}, {"source_ids", ids}};
}

// Walks signal, "channel", "address", "register" and skips a signal whose shape differs at some
// level, so odd measurements count as no match instead of raising an error.
bool any_register_1000(const Json& measurements) {
    if (!measurements.is_object()) return false;
    for (const auto& [signal, m] : measurements.items()) {
        if (!m.is_object()) continue;
        auto ch = m.find("channel");
        if (ch == m.end() || !ch->is_object()) continue;
        auto addr = ch->find("address");
        if (addr == ch->end() || !addr->is_object()) continue;
        auto reg = addr->find("register");
        // Comparing as double accepts both 1000 and 1000.0, while the string "1000" does not
        // count.
        if (reg != addr->end() && reg->is_number() && reg->get<double>() == 1000) return true;
    }
    return false;
}

// A strict dotted quad: four decimal octets, no signs, no leading zeros.
std::optional<std::uint32_t> parse_ipv4(const QString& text) {
    // split keeps empty parts, so two dots in a row still yield a part, which the emptiness test
    // below rejects. A trailing dot after four octets makes five parts and fails the count.
    const QStringList parts = text.split(QLatin1Char('.'));
    if (parts.size() != 4) return std::nullopt;
    std::uint32_t out = 0;
    for (const QString& p : parts) {
        // At most three digits also means toInt below cannot overflow; the largest value it sees
        // is 999.
        if (p.isEmpty() || p.size() > 3) return std::nullopt;
        // Compares against ASCII digits on purpose: QChar::isDigit would also accept the decimal
        // digits of other scripts.
        for (QChar c : p)
            if (c < QLatin1Char('0') || c > QLatin1Char('9')) return std::nullopt;
        // A lone "0" is a valid octet, but "010" is refused, since some parsers read a leading
        // zero as octal.
        if (p.size() > 1 && p[0] == QLatin1Char('0')) return std::nullopt;
        const int v = p.toInt();
        if (v > 255) return std::nullopt;
        // The first octet ends up in the highest byte, the same layout ip() builds: octets 1, 2,
        // 3, 4 give 0x01020304.
        out = (out << 8) | std::uint32_t(v);
    }
    return out;
}

bool in_net(std::uint32_t a, std::uint32_t base, int bits) {
    // Shifting a 32-bit value by 32 is undefined, hence the separate case for zero bits. For 12
    // bits the shift is 20 and the mask 0xFFF00000.
    const std::uint32_t mask = bits == 0 ? 0 : ~std::uint32_t(0) << (32 - bits);
    return (a & mask) == (base & mask);
}

// The parameters are unsigned so that shifting an octet of 128 or more by 24 does not run into a
// sign bit.
constexpr std::uint32_t ip(unsigned a, unsigned b, unsigned c, unsigned d) { return (a << 24) | (b << 16) | (c << 8) | d; }

// The IANA IPv4 special-purpose ranges, plus multicast, which is not a host address either.
bool special_purpose(std::uint32_t a) {
    struct Net {
        std::uint32_t base;
        int bits;
    };
    // Order does not matter, since one matching range is enough. The last two rows together cover
    // first octets 224 to 255. Adding a range here makes ip_review stop reporting it as
    // "public_ip".
    static constexpr Net NETS[] = {
        {ip(0, 0, 0, 0), 8},       {ip(10, 0, 0, 0), 8},      {ip(100, 64, 0, 0), 10},  {ip(127, 0, 0, 0), 8},
        {ip(169, 254, 0, 0), 16},  {ip(172, 16, 0, 0), 12},   {ip(192, 0, 0, 0), 24},   {ip(192, 0, 2, 0), 24},
        {ip(192, 31, 196, 0), 24}, {ip(192, 52, 193, 0), 24}, {ip(192, 88, 99, 0), 24}, {ip(192, 168, 0, 0), 16},
        {ip(192, 175, 48, 0), 24}, {ip(198, 18, 0, 0), 15},   {ip(198, 51, 100, 0), 24}, {ip(203, 0, 113, 0), 24},
        {ip(224, 0, 0, 0), 4},     {ip(240, 0, 0, 0), 4},
    };
    return std::any_of(std::begin(NETS), std::end(NETS), [&](const Net& n) { return in_net(a, n.base, n.bits); });
}

} // namespace

// The size 14 is repeated in the header declaration and must grow with the table. Too many rows
// fail to compile, but too few do not: the remaining pairs would silently be empty strings.
const std::array<std::pair<std::string_view, std::string_view>, 14> CONNECTION_NOTE_EN = {{
    {NOTE_PRESET_IP, "Check the IP address on the machine display and enter it here. The preset IP was cleared "
                     "because it cannot be used as the site address."},
    {NOTE_RM20, "Some RM20 firmware cannot read the Simatic status DB. Check with the manufacturer and select the "
                "Legacy model."},
    {NOTE_AUTONICS, "The scale for Autonics TK and similar controllers depends on the decimal-point setting. Compare "
                    "a read test with the machine display, then adjust the scale in Site Settings."},
    {NOTE_SCM, "Check the SCM-US48I (FTDI) converter and the active port. The default temperature is an integer in "
               "°C (scale 1)."},
    {NOTE_DECIMAL, "The scale may depend on the controller's decimal-point setting. Compare a read test with the "
                   "machine display, then adjust the scale in Site Settings."},
    {NOTE_MOELLER, "Moeller PLC machines made before June 2014 are unsupported. Check whether the machine uses a "
                   "Siemens PLC."},
    {NOTE_PANEL_IP, "The PLC IP address is the touch-panel IP address minus 1 in the last octet. Confirm it on the "
                    "machine display."},
    {NOTE_WXA, "WxA+ requires an unlock code from the manufacturer to read temperatures."},
    {NOTE_PANEL_NUMBERS, "The panel numbers in the online guide (1120 and 1000) differ from the preset (1000 and "
                         "1200). Check the actual panel and addresses, then adjust them in Site Settings."},
    {NOTE_ASCII_GUIDE, "Some models use ASCII in the online guide and RTU in the preset. Check the actual protocol, "
                       "units, and scale, then adjust them in Site Settings."},
    {NOTE_RTU_GUIDE, "The online guide specifies RTU while the preset uses ASCII. Check the controller's "
                     "communication menu and adjust it in Site Settings."},
    {NOTE_REMOTE, "Remote control requires external control to be enabled on the machine panel. Check firmware and "
                  "options with the manufacturer."},
    {NOTE_BAUD, "The preset baud rate is 57,800; this may be a typo for 57,600. Check the controller setting and "
                "adjust it in Site Settings."},
    {NOTE_PLACEHOLDER, "The preset temperature address is a placeholder or BT and ET share an address. This model is "
                       "unsupported until the manufacturer confirms the address specifications."},
}};

// Matches the whole text byte for byte, so even an added space finds nothing. The returned view
// points at a string literal and stays valid for the life of the process.
std::optional<std::string_view> connection_note_en(std::string_view korean) {
    for (const auto& [ko, en] : CONNECTION_NOTE_EN)
        if (ko == korean) return en;
    return std::nullopt;
}

// Checks run from the outside in, and each relies on fail() throwing to protect the accesses after
// it. An empty list is an error here, although reviewed_notes may return one.
void validate_notes(const Json& value) {
    if (!value.is_array() || value.empty() || value.size() > 3) fail("connection_notes는 한국어 안내 1–3줄이어야 합니다");
    for (const Json& n : value) {
        // The size test is what rejects unknown keys: two members must be the required pair, and a
        // third may only be "en". It also guarantees that the const lookups of "text" and
        // "source_ids" below find their key, which operator[] on a const object requires.
        const bool shape_ok = n.is_object() && n.contains("text") && n.contains("source_ids") &&
                              (n.size() == 2 || (n.size() == 3 && n.contains("en")));
        if (!shape_ok) fail("connection_notes 문구/출처 형식 오류");

        const Json& text = n["text"];
        bool text_ok = text.is_string();
        if (text_ok) {
            const QString t = qs(text.get_ref<const std::string&>());
            // Length is measured on the trimmed text, but the line-feed test uses the untrimmed
            // one, so a trailing line feed fails instead of being ignored.
            const auto length = t.trimmed().toUcs4().size(); // characters, not UTF-16 units
            text_ok = length >= 1 && length <= 400 && !t.contains(QLatin1Char('\n')) && has_hangul(t);
        }
        if (!text_ok) fail("connection_notes는 한 줄 한국어 문구여야 합니다");

        // The English text is optional, but when present it must be free of Hangul, which catches
        // a Korean text put in the wrong member. It is not compared with the table.
        if (auto en = n.find("en"); en != n.end()) {
            bool en_ok = en->is_string();
            if (en_ok) {
                const QString t = qs(en->get_ref<const std::string&>());
                en_ok = !t.trimmed().isEmpty() && !t.contains(QLatin1Char('\n')) && !has_hangul(t);
            }
            if (!en_ok) fail("connection_notes 영어 문구 형식 오류");
        }

        const Json& ids = n["source_ids"];
        // The empty test is needed because all_of is true for an empty list.
        if (!ids.is_array() || ids.empty() || !std::all_of(ids.begin(), ids.end(), is_note_source))
            fail("connection_notes 출처 ID 오류");
    }
}

Json reviewed_notes(const Json& entry) {
    // All three members are fetched up front, so a missing one throws whatever the brand is, not
    // just when the register check is reached.
    const Json& brand_v = entry.at("brand");
    const Json& model_v = entry.at("model");
    const Json& measurements = entry.at("measurements");
    // A value that is not a string folds to an empty text, which matches no brand or model test
    // below.
    auto folded = [](const Json& v) {
        return v.is_string() ? qs(v.get_ref<const std::string&>()).toCaseFolded() : QString();
    };
    const QString brand = folded(brand_v);
    const QString model = folded(model_v);

    // Brands are compared whole after case folding, models by substring. A Giesen model with "+"
    // gets three notes, the most validate_notes accepts, so a fourth for that brand would break
    // the limit.
    Json notes = Json::array();
    if (brand == QStringLiteral("giesen")) {
        notes.push_back(note(NOTE_MOELLER, {"AW-giesen"}));
        notes.push_back(note(NOTE_PANEL_IP, {"AW-giesen", "CRg"}));
        if (model.contains(QLatin1Char('+'))) notes.push_back(note(NOTE_WXA, {"AW-giesen"}));
    } else if (brand == QStringLiteral("buhler") || brand == QStringLiteral("bühler")) {
        if (model.contains(QStringLiteral("rm 20"))) notes.push_back(note(NOTE_RM20, {"AW-buhler"}));
    } else if (brand == QStringLiteral("imf")) {
        notes.push_back(note(NOTE_REMOTE, {"AW-imf"}));
    } else if (brand == QStringLiteral("proaster")) {
        notes.push_back(note(NOTE_SCM, {"TH"}));
        notes.push_back(note(NOTE_DECIMAL, {"AT", "TH"}));
    } else if (brand == QStringLiteral("prometheus")) {
        notes.push_back(note(NOTE_BAUD, {"A42"}));
    } else if (brand == QStringLiteral("trinitas")) {
        notes.push_back(note(NOTE_ASCII_GUIDE, {"AW-trinitas", "A42"}));
    } else if (brand == QStringLiteral("otesla")) {
        notes.push_back(note(NOTE_RTU_GUIDE, {"AC-mb", "A42"}));
    } else if (brand == QStringLiteral("mill city roasters")) {
        notes.push_back(note(NOTE_PANEL_NUMBERS, {"AW-mcr", "A42"}));
    }
    // The general scale note is a fallback for entries without a brand note. A Bühler model that
    // does not contain "rm 20" still has an empty list here and can receive it.
    if (notes.empty() && any_register_1000(measurements)) notes.push_back(note(NOTE_AUTONICS, {"AT"}));
    return notes;
}

std::optional<std::string> ip_review(const QString& host) {
    const QString h = host.trimmed();
    if (h.isEmpty()) return std::nullopt;
    const auto addr = parse_ipv4(h);
    if (!addr) return std::string("invalid_ipv4");
    // Must come before the special_purpose test, whose table also contains the loopback range;
    // otherwise loopback would return nothing instead of its own word.
    if (in_net(*addr, ip(127, 0, 0, 0), 8)) return std::string("loopback_placeholder");
    if (!special_purpose(*addr)) return std::string("public_ip");
    return std::nullopt;
}

QString protocol_guide(std::string_view driver, const Json& params) {
    // A missing mode counts as "tcp". A mode that is not a string becomes empty, which is neither
    // "rtu" nor "ascii", so Modbus gets the network guide in both cases.
    std::string mode = "tcp";
    if (params.is_object())
        if (auto it = params.find("mode"); it != params.end())
            mode = it->is_string() ? it->get<std::string>() : std::string();
    // Modbus over a serial line shares the cable guide with the serial driver, so this test must
    // precede the plain "modbus" one below.
    if (driver == "serial" || (driver == "modbus" && (mode == "rtu" || mode == "ascii")))
        return QStringLiteral(
            "USB 컨버터 칩(FTDI·CH340·CP210x)에 맞는 드라이버와 포트를 확인하세요. Windows는 장치 관리자의 COM, "
            "macOS는 /dev/cu.*를 선택합니다. 컨트롤러 통신 메뉴의 RTU/ASCII·주소(slave id)·속도·패리티·정지 비트를 "
            "맞추세요. RS-485 A/B 표기는 제조사마다 다르므로 배선 설명서를 확인하세요. 한 버스에는 마스터 하나만 "
            "연결하고 다른 기록 프로그램을 닫으세요.");
    if (driver == "modbus")
        return QStringLiteral("PC와 기기를 같은 서브넷에 두고 기기 IP·포트(보통 502)·unit id를 확인하세요. TCP/UDP "
                              "방식과 방화벽 허용도 확인하세요.");
    if (driver == "s7")
        return QStringLiteral("PLC IP와 rack·slot을 확인하세요. 제조사가 PUT/GET 허용과 DB 최적화 블록 접근 해제를 "
                              "해 두어야 합니다. PLC 프로젝트 설정은 제조사 작업입니다. 접근 거부나 읽기 실패가 "
                              "계속되면 제조사에 문의하세요.");
    if (driver == "websocket")
        return QStringLiteral("기기에서 네트워크 데이터 기능을 켜고 IP·포트·WebSocket 경로를 확인하세요. 기능 "
                              "활성화·옵션은 제조사에 문의하고 다른 연결 프로그램을 닫으세요.");
    // Reached by every driver name not handled above, so a new driver gets this general text until
    // it has its own branch.
    return QStringLiteral("기기의 연결 설명서에서 센서·포트 설정을 확인하고 읽기 시험에서 기기 표시창과 비교하세요.");
}

} // namespace kt

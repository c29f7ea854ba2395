/*
 * Builds two ready-made RoastLog values in memory: a small one of six samples, and a rich one of
 * twelve that fills many optional fields with values that are awkward to write and read. Both
 * functions make a new log at each call, so a test can change what it gets without touching
 * another test. Within a log the series share one sample index, and events and controls point at
 * samples by that index, so adding or removing a sample means changing all of them together.
 */
#pragma once
// Small hand-made roast logs shared by the logfile tests.

#include "logfile/logfile.h"

#include <QString>
#include <cmath>
#include <limits>

namespace kt::test {

inline constexpr double NaN = std::numeric_limits<double>::quiet_NaN();

// A valid 6-sample log with nothing optional set.
inline RoastLog minimal_log() {
    RoastLog log;
    log.roast_id = QStringLiteral("00112233445566778899aabbccddeeff");
    log.roast_epoch = 1700000000;
    log.tz_offset_s = 0;
    // The time, BT and ET lists must stay equally long, as a sample is the same position in each.
    log.timex = {0, 1, 2, 3, 4, 5};
    log.bt = {150, 140, 135, 138, 145, 152};
    log.et = {200, 198, 197, 199, 202, 205};
    return log;
}

// The golden fixture: controls out of index order, a NaN BT, a None agtron, a simulator speed,
// a preset given only by name, a blend, plan and preheat blocks and metadata with endpoints.
inline RoastLog golden_log() {
    RoastLog log;
    log.roast_id = QStringLiteral("0123456789abcdef0123456789abcdef");
    // The single quotes here, the double quotes in the coffee label and the line break, tab and
    // backslash in the notes exercise the quoting of text.
    log.title = QStringLiteral("케냐 AA 'house'");
    log.roaster_name = QStringLiteral("시뮬레이터");
    log.sampling_interval = 1.0;
    log.timex = {0.0, 1.0, 2.0, 3.0, 4.0, 5.0, 6.0, 7.0, 8.0, 9.0, 10.0, 11.0};
    log.bt = {180.0, 160.5, NaN, 150.25, 152.0, 156.0, 161.0, 167.5, 174.0, 181.0, 188.0, 186.0};
    log.et = {210.0, 205.0, 204.0, 206.0, 209.0, 212.0, 215.0, 218.0, 221.0, 224.0, 226.0, 220.0};
    log.extra_curves.set("HEAT", {0, 0, 0, 0, 0, 40, 40, 40, 55, 55, 55, 0});
    // The numbers are positions in timex: TP at 3 is the lowest BT, 150.25, and DROP at 10 is the
    // highest after it, 188. The events marked automatic below are also in this list.
    log.events = {{RoastEvent::CHARGE, 0}, {RoastEvent::TP, 3}, {RoastEvent::DRY_END, 5},
                  {RoastEvent::FC_START, 8}, {RoastEvent::DROP, 10}};
    log.auto_events = {RoastEvent::TP, RoastEvent::DROP};
    // The first change agrees with the HEAT curve, which steps to 55 at index 8.
    log.controls = {ControlChange{8, Control::HEAT, 55.0, true, "app_override", "submitted"},
                    ControlChange{5, Control::AIR, 40.0, false, "auto_step", "record_only"}};
    log.physical_controls = {PhysicalControlChange{6, Control::DRUM, 3.5, QStringLiteral("단"), 50.0}};
    log.weight_in_g = 1000.0;
    log.weight_out_g = 850.0;
    log.roast_epoch = 1700000000;
    log.tz_offset_s = 32400;
    log.batch_prefix = QStringLiteral("KT");
    log.batch_number = 7;
    log.batch_pos = 2;
    log.coffee_code = QStringLiteral("C-1");
    log.coffee_label = QStringLiteral("에티오피아 \"예가체프\"");
    log.blend = Json::parse(R"({"label": "하우스", "code": "B1", "ingredients": [{"coffee": "C-1", "ratio": 0.6}, {"coffee": "C-2", "ratio": 0.4}]})");
    log.notes = QStringLiteral("첫 줄\n둘째\t줄 \\ 끝");
    log.agtron = std::nullopt;
    log.level_target = QStringLiteral("medium");
    log.drop_detection = QStringLiteral("auto");
    log.drop_sensitivity = 10.0;
    log.simulator_speed = 2.0;
    log.tp_compensation = true;
    log.tp_adjusted = false;
    log.charge_offset = -2.5;
    // A whole 200 next to a real 205.5 shows whether the two number kinds stay apart.
    log.plan = Json::parse(R"({"charge_temp": 200, "drop_temp": 205.5, "steps": []})");
    log.preheat = Json::parse(R"({"control": "auto", "target_c": 210.0, "duration_s": 600, "start_bt": null})");
    log.roaster_info = Json::parse(R"({"name": "시뮬레이터", "method": "direct"})");
    log.preset_name = QStringLiteral("기본");
    log.cloud_machine_id = QStringLiteral("aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa");
    log.catalog_id = QStringLiteral("sim-1");
    log.catalog_revision = 3;
    log.traits_summary = Json::parse(R"({"ror_window_s": 15.0, "ror_min_points": 3, "secret": "x"})");
    log.field_settings = Json::parse(R"({"driver": "simulator", "params": {"host": "10.0.0.9", "timeout": 1.0}, "channels": [], "controls": []})");
    log.device_capabilities = Json::parse(R"({"controls": {"heat": "app_write"}, "measurements": {"BT": true}, "verification": {"simulated": true}})");
    return log;
}

} // namespace kt::test

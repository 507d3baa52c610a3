// The command classes the library asks, and for each get the report that
// answers it. The node queues' report wait, the controller's responder and
// the per-class calls take their pairs from these rows by name, so a class's
// numbers are written once and a table that disagrees does not compile.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>

namespace zwcls {

// Class numbers.
inline constexpr uint16_t basic = 0x20;
// Each value is the class byte of a frame; zwdevcfg_cls_to_type and the Basic and Binary Switch
// calls write 0x20, 0x25, 0x30, 0x31, 0x32, 0x43, 0x71 and 0x9C as literals, so changing a number
// here does not change them.
inline constexpr uint16_t switch_binary = 0x25;
inline constexpr uint16_t switch_multilevel = 0x26;
inline constexpr uint16_t sensor_binary = 0x30;
inline constexpr uint16_t sensor_multilevel = 0x31;
inline constexpr uint16_t meter = 0x32;
inline constexpr uint16_t switch_color = 0x33;
inline constexpr uint16_t meter_pulse = 0x35;
inline constexpr uint16_t meter_tbl_monitor = 0x3D;
inline constexpr uint16_t thermostat_mode = 0x40;
inline constexpr uint16_t thermostat_op_state = 0x42;
inline constexpr uint16_t thermostat_setpoint = 0x43;
inline constexpr uint16_t thermostat_fan_mode = 0x44;
inline constexpr uint16_t thermostat_fan_state = 0x45;
inline constexpr uint16_t climate_schedule = 0x46;
inline constexpr uint16_t thermostat_setback = 0x47;
inline constexpr uint16_t central_scene = 0x5B;
inline constexpr uint16_t ip_association = 0x5C;
inline constexpr uint16_t zwaveplus_info = 0x5E;
inline constexpr uint16_t zip_gateway = 0x5F;
inline constexpr uint16_t zip_portal = 0x61;
inline constexpr uint16_t door_lock = 0x62;
inline constexpr uint16_t user_code = 0x63;
inline constexpr uint16_t barrier_operator = 0x66;
inline constexpr uint16_t supervision = 0x6C;
inline constexpr uint16_t configuration = 0x70;
inline constexpr uint16_t notification = 0x71;
inline constexpr uint16_t manufacturer_specific = 0x72;
inline constexpr uint16_t powerlevel = 0x73;
inline constexpr uint16_t protection = 0x75;
inline constexpr uint16_t node_naming = 0x77;
inline constexpr uint16_t firmware_update = 0x7A;
inline constexpr uint16_t battery = 0x80;
inline constexpr uint16_t clock = 0x81;
inline constexpr uint16_t wake_up = 0x84;
inline constexpr uint16_t association = 0x85;
inline constexpr uint16_t indicator = 0x87;
// The association calls take this and association as cls_assoc and cls_mca, and read group counts
// through assoc_grp_cnt_get and mc_assoc_grp_cnt_get.
inline constexpr uint16_t mc_association = 0x8E;
inline constexpr uint16_t simple_av = 0x94;
inline constexpr uint16_t assoc_cmd_config = 0x9B;
// The names run in ascending value, from 0x20 to 0x9C; nothing checks that order, nor that two
// names hold different numbers.
inline constexpr uint16_t sensor_alarm = 0x9C;

// A get and the report that answers it.
struct get_t {
    // Class of the get, one of the numbers above; every one of them fits in a byte, though the
    // field is 16 bits wide.
    uint16_t cls;
    // Command byte of the get sent to the node.
    uint8_t get;
    // Command byte of the report that answers it; gets_unique does not look at it, so two rows may
    // name the same report.
    uint8_t rpt;
};

// Each row reads {class, get, report}; in most rows the report byte is the get byte plus one, and
// the rows where it is not are marked below.
inline constexpr get_t basic_get{basic, 0x02, 0x03};
inline constexpr get_t switch_binary_get{switch_binary, 0x02, 0x03};
inline constexpr get_t level_get{switch_multilevel, 0x02, 0x03};
// A class may have several rows, told apart by their get byte: here 0x02 and 0x06 of
// switch_multilevel.
inline constexpr get_t level_sup_get{switch_multilevel, 0x06, 0x07};
inline constexpr get_t bsensor_get{sensor_binary, 0x02, 0x03};
// Answered by 0x04, not the next byte: 0x02 is this class's get, in bsensor_get above.
inline constexpr get_t bsensor_sup_get{sensor_binary, 0x01, 0x04};
inline constexpr get_t sensor_get{sensor_multilevel, 0x04, 0x05};
inline constexpr get_t sensor_sup_get{sensor_multilevel, 0x01, 0x02};
// Answered by 0x06 rather than 0x04, which is the get byte of sensor_get.
inline constexpr get_t sensor_unit_get{sensor_multilevel, 0x03, 0x06};
inline constexpr get_t meter_get{meter, 0x01, 0x02};
inline constexpr get_t meter_sup_get{meter, 0x03, 0x04};
inline constexpr get_t color_get{switch_color, 0x03, 0x04};
inline constexpr get_t color_sup_get{switch_color, 0x01, 0x02};
inline constexpr get_t pulse_get{meter_pulse, 0x04, 0x05};
inline constexpr get_t meter_tbl_get{meter_tbl_monitor, 0x03, 0x04};
inline constexpr get_t mode_get{thermostat_mode, 0x02, 0x03};
inline constexpr get_t mode_sup_get{thermostat_mode, 0x04, 0x05};
inline constexpr get_t op_state_get{thermostat_op_state, 0x02, 0x03};
inline constexpr get_t setpoint_get{thermostat_setpoint, 0x02, 0x03};
inline constexpr get_t setpoint_sup_get{thermostat_setpoint, 0x04, 0x05};
inline constexpr get_t setpoint_range_get{thermostat_setpoint, 0x09, 0x0A};
inline constexpr get_t fan_mode_get{thermostat_fan_mode, 0x02, 0x03};
inline constexpr get_t fan_mode_sup_get{thermostat_fan_mode, 0x04, 0x05};
inline constexpr get_t fan_state_get{thermostat_fan_state, 0x02, 0x03};
// climate_schedule has three rows, each answered by the byte after its get: 0x02, 0x04 and 0x07.
inline constexpr get_t schedule_get{climate_schedule, 0x02, 0x03};
inline constexpr get_t schedule_chg_get{climate_schedule, 0x04, 0x05};
inline constexpr get_t schedule_ovr_get{climate_schedule, 0x07, 0x08};
inline constexpr get_t setback_get{thermostat_setback, 0x02, 0x03};
inline constexpr get_t csc_sup_get{central_scene, 0x01, 0x02};
inline constexpr get_t csc_cfg_get{central_scene, 0x05, 0x06};
inline constexpr get_t ip_assoc_get{ip_association, 0x02, 0x03};
inline constexpr get_t zwplus_info_get{zwaveplus_info, 0x01, 0x02};
inline constexpr get_t gw_mode_get{zip_gateway, 0x02, 0x03};
inline constexpr get_t gw_unsolic_get{zip_gateway, 0x09, 0x0A};
// This row belongs to zip_portal, not to zip_gateway like the two gw rows above it.
inline constexpr get_t gw_cfg_get{zip_portal, 0x03, 0x04};
inline constexpr get_t dlck_op_get{door_lock, 0x02, 0x03};
inline constexpr get_t dlck_cfg_get{door_lock, 0x05, 0x06};
inline constexpr get_t usrcod_get{user_code, 0x02, 0x03};
inline constexpr get_t usrcod_sup_get{user_code, 0x04, 0x05};
inline constexpr get_t barrier_get{barrier_operator, 0x02, 0x03};
inline constexpr get_t barrier_sup_get{barrier_operator, 0x04, 0x05};
inline constexpr get_t barrier_sig_get{barrier_operator, 0x07, 0x08};
inline constexpr get_t supervision_get{supervision, 0x01, 0x02};
// Configuration has one row, get 0x05 answered by 0x06.
inline constexpr get_t config_get{configuration, 0x05, 0x06};
inline constexpr get_t alarm_evt_get{notification, 0x01, 0x02};
// Notification has three rows, with get bytes 0x01, 0x04 and 0x07, each answered by the next byte.
inline constexpr get_t alarm_get{notification, 0x04, 0x05};
inline constexpr get_t alarm_sup_get{notification, 0x07, 0x08};
inline constexpr get_t manf_get{manufacturer_specific, 0x04, 0x05};
inline constexpr get_t dev_id_get{manufacturer_specific, 0x06, 0x07};
inline constexpr get_t power_get{powerlevel, 0x02, 0x03};
inline constexpr get_t power_test_get{powerlevel, 0x05, 0x06};
// Protection has four rows, more than any other class in this table.
inline constexpr get_t prot_get{protection, 0x02, 0x03};
inline constexpr get_t prot_sup_get{protection, 0x04, 0x05};
inline constexpr get_t prot_ec_get{protection, 0x07, 0x08};
inline constexpr get_t prot_tmout_get{protection, 0x0A, 0x0B};
inline constexpr get_t fw_md_get{firmware_update, 0x01, 0x02};
inline constexpr get_t fw_req_get{firmware_update, 0x03, 0x04};
inline constexpr get_t battery_get{battery, 0x02, 0x03};
inline constexpr get_t clock_get{clock, 0x05, 0x06};
inline constexpr get_t wkup_get{wake_up, 0x05, 0x06};
inline constexpr get_t assoc_get{association, 0x02, 0x03};
inline constexpr get_t assoc_grp_cnt_get{association, 0x05, 0x06};
// The association calls build their active-group row from this one.
inline constexpr get_t assoc_specific_get{association, 0x0B, 0x0C};
inline constexpr get_t indicator_get{indicator, 0x02, 0x03};
inline constexpr get_t mc_assoc_get{mc_association, 0x02, 0x03};
inline constexpr get_t mc_assoc_grp_cnt_get{mc_association, 0x05, 0x06};
inline constexpr get_t av_sup_get{simple_av, 0x02, 0x03};
inline constexpr get_t cmd_rec_cnt_get{assoc_cmd_config, 0x01, 0x02};
inline constexpr get_t cmd_get{assoc_cmd_config, 0x04, 0x05};
inline constexpr get_t salrm_get{sensor_alarm, 0x01, 0x02};
// Last row; a new get must also be added to tbl, or the duplicate check below never sees it.
inline constexpr get_t salrm_sup_get{sensor_alarm, 0x03, 0x04};

// Every get above, once.
inline constexpr get_t tbl[] = {
    basic_get,       switch_binary_get,  level_get,        level_sup_get,      bsensor_get,
    bsensor_sup_get, sensor_get,         sensor_sup_get,   sensor_unit_get,    meter_get,
    meter_sup_get,   color_get,          color_sup_get,    pulse_get,          meter_tbl_get,
    mode_get,        mode_sup_get,       op_state_get,     setpoint_get,       setpoint_sup_get,
    setpoint_range_get, fan_mode_get,    fan_mode_sup_get, fan_state_get,      schedule_get,
    schedule_chg_get, schedule_ovr_get,  setback_get,      csc_sup_get,        csc_cfg_get,
    ip_assoc_get,    zwplus_info_get,    gw_mode_get,      gw_unsolic_get,     gw_cfg_get,
    dlck_op_get,     dlck_cfg_get,       usrcod_get,       usrcod_sup_get,     barrier_get,
    barrier_sup_get, barrier_sig_get,    supervision_get,  config_get,         alarm_evt_get,
    alarm_get,       alarm_sup_get,      manf_get,         dev_id_get,         power_get,
    power_test_get,  prot_get,           prot_sup_get,     prot_ec_get,        prot_tmout_get,
    fw_md_get,       fw_req_get,         battery_get,      clock_get,          wkup_get,
    assoc_get,       assoc_grp_cnt_get,  assoc_specific_get, indicator_get,    mc_assoc_get,
    mc_assoc_grp_cnt_get, av_sup_get,    cmd_rec_cnt_get,  cmd_get,            salrm_get,
    salrm_sup_get,
};

// True when no two rows of `rows` name the same get of the same class.
template <size_t N>
constexpr bool gets_unique(const get_t (&rows)[N])
{
    // Compares each pair once, j always after i: the 71 rows of tbl give 71 × 70 / 2 = 2485
    // comparisons, all done by the compiler because the call sits in a static_assert.
    for (size_t i = 0; i < N; ++i)
        for (size_t j = i + 1; j < N; ++j)
            if (rows[i].cls == rows[j].cls && rows[i].get == rows[j].get)
                return false;
    // Reached only when no pair matched; a one-row array has no pair and comes here at once.
    return true;
}

// Two rows with the same class and get stop the build with this message, whatever their report
// bytes; rows differing only in class, such as basic_get and switch_binary_get, pass.
static_assert(gets_unique(tbl), "each get of a class is listed once");

}  // namespace zwcls

// The message families in the order the registry registers them: root
// messages, network messages, node, endpoint and interface messages, then the
// scene and security-scene messages into the network list. Each family adds
// one row here when it exists.
#include "messages/zws_avi_families.h"

#include "messages/zws_avi_if_association.h"
#include "messages/zws_avi_if_config.h"
#include "messages/zws_avi_if_firmware.h"
#include "messages/zws_avi_if_lock.h"
#include "messages/zws_avi_if_meter_sensor.h"
#include "messages/zws_avi_if_switch.h"
#include "messages/zws_avi_if_thermostat.h"
#include "messages/zws_avi_if_zip_gateway.h"
#include "messages/zws_avi_interfaces.h"
#include "messages/zws_avi_networks.h"
#include "messages/zws_avi_nodes.h"
#include "messages/zws_avi_root.h"
#include "messages/zws_avi_scene.h"
#include "messages/zws_avi_security_scene.h"

namespace {

// Each row pairs a level with the init that registers that family's descriptors on the list of
// that level. zws_avi_init runs the rows top to bottom and stops at the first failing init, so a
// family's descriptors are appended in this order, and lookup_by_uri, which takes the first
// answer, prefers earlier rows when two descriptors share a URI and sub-command. That is why the
// core network messages precede the scene and security-scene ones in the same list. No row here
// names the ifttt level.
const zws_avi_family_t k_families[] = {
    {ZWS_AVI_LEVEL_ROOT, zws_avi_root_gateway_init},
    // Network messages: exit, information, node list, node endpoint list,
    // operations, operation state, whitelist, summary, version.
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_exit_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_info_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_node_list_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_node_endpoint_list_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_operations_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_operation_state_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_whitelist_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_summary_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_networks_version_init},
    {ZWS_AVI_LEVEL_NODES, zws_avi_nodes_endpoint_list_init},
    {ZWS_AVI_LEVEL_NODES, zws_avi_nodes_commandqueue_init},
    {ZWS_AVI_LEVEL_ENDPOINTS, zws_avi_endpoints_interface_list_init},
    {ZWS_AVI_LEVEL_ENDPOINTS, zws_avi_endpoints_node_naming_init},
    // Interface messages, class by class.
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_alarm_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_association_grp_info_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_association_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_basic_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_battery_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_central_scene_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_configuration_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_door_lock_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_firmware_update_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_meter_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_sensor_binary_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_sensor_multilevel_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_switch_binary_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_switch_multilevel_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_switch_color_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_thermostat_fan_mode_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_thermostat_fan_state_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_thermostat_mode_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_thermostat_operating_state_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_thermostat_setpoint_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_user_code_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_barrier_operator_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_wake_up_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_zip_gateway_init},
    {ZWS_AVI_LEVEL_INTERFACES, zws_avi_interfaces_zip_portal_init},
    // Scene messages into the network list.
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_save_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_get_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_del_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_exec_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_updt_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_get_state_log_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_list_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_scene_get_sup_init},
    // Security-scene messages after them.
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_list_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_save_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_get_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_del_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_set_state_init},
    {ZWS_AVI_LEVEL_NETWORKS, zws_avi_security_scene_get_sup_init},
};

} // namespace

// Hands out the static table, which lives for the whole program, and writes its row count through
// count_p, which must not be null. The count is taken from the array's size, so adding a row needs
// no other change here.
const zws_avi_family_t *zws_avi_families(int *count_p)
{
    *count_p = static_cast<int>(sizeof k_families / sizeof k_families[0]);
    return k_families;
}

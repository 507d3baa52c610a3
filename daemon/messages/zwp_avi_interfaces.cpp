/*
 * Builds the daemon's message layer from three entry points. One registers every interface
 * module's messages into a shared list, in the fixed order of k_module_inits. One attaches
 * per-interface state and runs a module's setup when an interface descriptor comes up. The last
 * registers the network-level scene and security scene messages. The state step looks messages up
 * by command class, so it depends on the list that registration already filled.
 */
#include "daemon/messages/zwp_avi_interfaces.h"

#include "daemon/messages/zwp_avi_if_alarm.h"
#include "daemon/messages/zwp_avi_if_association.h"
#include "daemon/messages/zwp_avi_if_barrier.h"
#include "daemon/messages/zwp_avi_if_basic.h"
#include "daemon/messages/zwp_avi_if_central_scene.h"
#include "daemon/messages/zwp_avi_if_configuration.h"
#include "daemon/messages/zwp_avi_if_door_lock.h"
#include "daemon/messages/zwp_avi_if_firmware.h"
#include "daemon/messages/zwp_avi_if_meter.h"
#include "daemon/messages/zwp_avi_if_sensor.h"
#include "daemon/messages/zwp_avi_if_shape.h"
#include "daemon/messages/zwp_avi_if_switch_color.h"
#include "daemon/messages/zwp_avi_if_switch_multilevel.h"
#include "daemon/messages/zwp_avi_if_thermostat.h"
#include "daemon/messages/zwp_avi_if_thermostat_setpoint.h"
#include "daemon/messages/zwp_avi_if_user_code.h"
#include "daemon/messages/zwp_avi_if_wake_up.h"
#include "daemon/messages/zwp_avi_if_zip_gateway.h"
#include "daemon/messages/zwp_avi_scene.h"
#include "daemon/messages/zwp_avi_security_scene.h"
#include "daemon/zwp_desc.h"
#include "daemon/zwp_text.h"

namespace {

// Module order of the registry; the families still to come take their
// places between these.
constexpr int (*k_module_inits[])(zwu_array_list_t) = {
    zwp_avi_interfaces_alarm_init,
    zwp_avi_interfaces_association_grp_info_init,
    zwp_avi_interfaces_association_init,
    zwp_avi_interfaces_basic_init,
    zwp_avi_interfaces_battery_init,
    zwp_avi_interfaces_central_scene_init,
    zwp_avi_interfaces_configuration_init,
    zwp_avi_interfaces_door_lock_init,
    zwp_avi_interfaces_firmware_update_init,
    zwp_avi_interfaces_meter_init,
    zwp_avi_interfaces_sensor_binary_init,
    zwp_avi_interfaces_sensor_multilevel_init,
    zwp_avi_interfaces_switch_binary_init,
    zwp_avi_interfaces_switch_multilevel_init,
    zwp_avi_interfaces_switch_color_init,
    zwp_avi_interfaces_thermostat_fan_mode_init,
    zwp_avi_interfaces_thermostat_fan_state_init,
    zwp_avi_interfaces_thermostat_mode_init,
    zwp_avi_interfaces_thermostat_operating_state_init,
    zwp_avi_interfaces_thermostat_setpoint_init,
    zwp_avi_interfaces_user_code_init,
    zwp_avi_interfaces_barrier_operator_init,
    zwp_avi_interfaces_wake_up_init,
    zwp_avi_interfaces_zip_gateway_init,
    zwp_avi_interfaces_zip_portal_init,
};

const zwp_avi_message_interfaces *message_at(zwu_array_list_t list, int i)
{
    return static_cast<const zwp_avi_message_interfaces *>(zwu_array_list_get(list, i));
}

// The module's state, made once per interface and listed on the board for
// the module's report callbacks. Every module makes its state through the
// shape (zwp_if::state_create), so the tree's pointer is a state_ref.
int state_attach(const zwp_avi_message_interfaces &message, const zwif_desc_t *intf, apr_pool_t *pool)
{
    // An interface that already carries state is left as it is and counts as a success. The error
    // line is logged only when the held state is empty or differs from the one the board lists for
    // this interface.
    if (const auto *held = static_cast<const zwp_if::state_ref *>(zwp_desc_state_get(intf))) {
        // A node's refreshed entry keeps the state its interface already had
        // (still listed on the board for it): nothing is wrong then.
        if (!held->state || zwp_if::board_find(intf) != held->state)
            ZWS_LOG_ERROR("Interface level state already exists!");
        return 0;
    }
    // A failed attach yields 22, and nothing is added to the board.
    if (zwp_desc_if_state_attach(intf, message.state_create, message.state_destroy, pool) != 0)
        return 22;
    if (const auto *ref = static_cast<const zwp_if::state_ref *>(zwp_desc_state_get(intf)))
        zwp_if::board_add(intf, ref->state);
    return 0;
}

} // namespace

int zwp_avi_interfaces_register(zwu_array_list_t list)
{
    // Modules run in array order, and the first failure stops the loop. Later modules stay
    // unregistered, and the caller sees 22 whatever code the module returned.
    for (auto init : k_module_inits) {
        if (init(list) != 0)
            return 22;
    }
    return 0;
}

int zwp_avi_interface_states_init(zwu_array_list_t list, const zwif_desc_t *intf, apr_pool_t *pool)
{
    if (!list || !intf)
        return 22;
    const int count = zwu_array_list_size(list);
    for (int i = 0; i < count; i++) {
        const zwp_avi_message_interfaces &message = *message_at(list, i);
        if (message.command_class != intf->cls)
            continue;
        // Every matching message with a create function tries to attach. After the first one,
        // state_attach finds the state already present and returns 0, so the state is made once
        // per interface.
        if (message.state_create && state_attach(message, intf, pool) != 0)
            return 22;
        // A matching message without a setup handler lets the search go on to the next message of
        // the same class.
        if (!message.setup_handler)
            continue;
        uint32_t status = 0;
        // Only the first matching message that has a setup handler runs. A nonzero return or a
        // status above 1 detaches the interface's state, yet the function still returns 0.
        if (message.setup_handler(intf, &status) != 0 || status > 1) {
            ZWS_LOG_ERROR("Setup of '%s' failed with '%s'", message.avro_message_name,
                          zwp_err_str(static_cast<int>(static_cast<int32_t>(status))));
            zwp_desc_if_state_detach(intf);
        }
        return 0;
    }
    return 0;
}

namespace {

// The network-level messages of the layer: scenes, then security scenes.
int zwp_avi_networks_register(zwu_array_list_t list)
{
    // Because && stops at the first failure, security scenes are not registered when the scene
    // messages fail; either failure gives 22.
    return zwp_avi_scenes_register(list) == 0 && zwp_avi_security_scenes_register(list) == 0 ? 0 : 22;
}

} // namespace

const zwp_avi_layer_t *zwp_avi_messages_layer()
{
    // A function-local constexpr table, so every call returns the same address.
    static constexpr zwp_avi_layer_t layer{zwp_avi_interfaces_register, zwp_avi_interface_states_init,
                                           zwp_avi_networks_register};
    return &layer;
}

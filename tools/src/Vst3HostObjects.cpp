/*
 * Builds one static function table per host object and stores a pointer to it in each constructor,
 * so each object can be handed to the plug-in as an interface pointer. Each table pairs the
 * object's reference counting and interface query with its interface methods. ComponentHandler
 * gets two tables, one for the handler interface and one for the second handler interface. It
 * forwards every call from the plug-in to its listener; calls on the second interface reach the
 * listener as short text messages.
 */
#include "Vst3HostObjects.h"

namespace phost::vst3 {

// Entries go in the order of StreamVtbl: the three v3_funknown slots first, then the stream
// methods, matching the layout the plug-in calls through.
const StreamVtbl kStreamVtbl = {{&MemoryStream::qi, &refOf<MemoryStream>, &unrefKeep<MemoryStream>},
                                {&MemoryStream::read, &MemoryStream::write, &MemoryStream::seek, &MemoryStream::tell}};
MemoryStream::MemoryStream() : vtbl(&kStreamVtbl) {}

const AttrVtbl kAttrVtbl = {
    {&AttributeList::qi, &refOf<AttributeList>, &unrefDelete<AttributeList>},
    {&AttributeList::setInt, &AttributeList::getInt, &AttributeList::setFloat, &AttributeList::getFloat,
     &AttributeList::setString, &AttributeList::getString, &AttributeList::setBinary, &AttributeList::getBinary}};
AttributeList::AttributeList() : vtbl(&kAttrVtbl) {}

// AttributeList and Message are the two tables given unrefDelete; both are the objects created
// with new in these files, by createInstance, by Message itself and by setTrackName.
const MessageVtbl kMessageVtbl = {{&Message::qi, &refOf<Message>, &unrefDelete<Message>},
                                  {&Message::getId, &Message::setId, &Message::getAttrs}};
Message::Message() : vtbl(&kMessageVtbl) {}

const HostAppVtbl kHostAppVtbl = {{&HostApplication::qi, &refOf<HostApplication>, &unrefKeep<HostApplication>},
                                  {&HostApplication::getName, &HostApplication::createInstance}};
HostApplication::HostApplication() : vtbl(&kHostAppVtbl) {}

const QueueVtbl kQueueVtbl = {{&ParamQueue::qi, &refOf<ParamQueue>, &unrefKeep<ParamQueue>},
                              {&ParamQueue::getId, &ParamQueue::count, &ParamQueue::getPoint, &ParamQueue::addPoint}};
ParamQueue::ParamQueue() : vtbl(&kQueueVtbl) { points.reserve(64); }

const ChangesVtbl kChangesVtbl = {{&ParamChanges::qi, &refOf<ParamChanges>, &unrefKeep<ParamChanges>},
                                  {&ParamChanges::count, &ParamChanges::getData, &ParamChanges::addData}};
ParamChanges::ParamChanges() : vtbl(&kChangesVtbl), queues(kMaxQueues) {}

const EventListVtbl kEventListVtbl = {{&EventList::qi, &refOf<EventList>, &unrefKeep<EventList>},
                                      {&EventList::count, &EventList::get, &EventList::add}};
EventList::EventList() : vtbl(&kEventListVtbl) {}

const HandlerVtbl kHandlerVtbl = {{&ComponentHandler::qi, &refOf<ComponentHandler>, &unrefKeep<ComponentHandler>},
                                  {&ComponentHandler::beginEdit, &ComponentHandler::performEdit,
                                   &ComponentHandler::endEdit, &ComponentHandler::restart}};

const Handler2Vtbl kHandler2Vtbl = {{&ComponentHandler::qi2, &ComponentHandler::ref2, &ComponentHandler::unref2},
                                    {&ComponentHandler::setDirty, &ComponentHandler::requestOpenEditor,
                                     &ComponentHandler::startGroupEdit, &ComponentHandler::finishGroupEdit}};
// `second` carries the second table plus a back pointer to this handler, so a call made through
// the second interface can find the handler it belongs to.
ComponentHandler::ComponentHandler() : vtbl(&kHandlerVtbl), second{&kHandler2Vtbl, this} {}

v3_result V3_API ComponentHandler::qi(void* self, const v3_tuid iid, void** obj) {
    auto* h = me(self);
    // The base and handler interfaces answer with the object itself, while the second handler
    // interface answers with the embedded `second`; every success adds to the one shared count.
    if (v3_tuid_match(iid, v3_funknown_iid) || v3_tuid_match(iid, v3_component_handler_iid)) {
        h->refs++;
        *obj = h;
        return V3_OK;
    }
    if (v3_tuid_match(iid, v3_component_handler2_iid)) {
        h->refs++;
        *obj = &h->second;
        return V3_OK;
    }
    *obj = nullptr;
    return V3_NO_INTERFACE;
}

// Each callback dereferences `listener` without a check, so it must be set before the handler is
// given to a plug-in; Vst3Instance does this in its constructor.
v3_result V3_API ComponentHandler::beginEdit(void* self, v3_param_id id) {
    me(self)->listener->onBegin(id);
    return V3_OK;
}
v3_result V3_API ComponentHandler::performEdit(void* self, v3_param_id id, double norm) {
    me(self)->listener->onPerform(id, norm);
    return V3_OK;
}
v3_result V3_API ComponentHandler::endEdit(void* self, v3_param_id id) {
    me(self)->listener->onEnd(id);
    return V3_OK;
}
v3_result V3_API ComponentHandler::restart(void* self, int32_t flags) {
    me(self)->listener->onRestart(flags);
    return V3_OK;
}
v3_result V3_API ComponentHandler::setDirty(void* self, v3_bool state) {
    me2(self)->listener->onHostMessage(fmt("set-dirty %d", state));
    return V3_OK;
}
v3_result V3_API ComponentHandler::requestOpenEditor(void* self, const char* name) {
    me2(self)->listener->onHostMessage(fmt("request-open-editor %s", name ? name : ""));
    // The request is logged, and V3_FALSE is returned rather than V3_OK.
    return V3_FALSE;
}
v3_result V3_API ComponentHandler::startGroupEdit(void* self) {
    me2(self)->listener->onHostMessage("start-group-edit");
    return V3_OK;
}
v3_result V3_API ComponentHandler::finishGroupEdit(void* self) {
    me2(self)->listener->onHostMessage("finish-group-edit");
    return V3_OK;
}

}  // namespace phost::vst3

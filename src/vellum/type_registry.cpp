#include "type_registry.h"

#include "format.h"

namespace tarvex::vellum {

TypeRegistry &TypeRegistry::global()
{
    static TypeRegistry registry;
    return registry;
}

bool TypeRegistry::registerAdapter(std::shared_ptr<const TypeAdapter> adapter)
{
    const int id = adapter->typeId();
    if (id < 0 || id > format::kMaxTypeId || isRegistered(id))
        return false;
    m_byType[adapter->type()] = adapter;
    m_byId[id] = std::move(adapter);
    return true;
}

const TypeAdapter *TypeRegistry::adapterForId(int typeId) const
{
    const auto it = m_byId.find(typeId);
    return it == m_byId.end() ? nullptr : it->second.get();
}

const TypeAdapter *TypeRegistry::adapterForType(std::type_index type) const
{
    const auto it = m_byType.find(type);
    return it == m_byType.end() ? nullptr : it->second.get();
}

} // namespace tarvex::vellum

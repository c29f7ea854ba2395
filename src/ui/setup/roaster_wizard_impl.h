#pragma once
// Catalog readers and the error text shared by the registration wizard's files. Only the wizard's own code
// includes this.

#include "catalog/catalog.h"
#include "core/errors.h"
#include "core/i18n.h"
#include "core/json_text.h"
#include "core/text_util.h"

#include <QString>
#include <exception>
#include <string>

namespace kt::roaster_wizard_impl {

inline constexpr int ENTRY_ROLE = Qt::UserRole + 1; // index into the wizard's shown entries; -1 on group items

inline QString text_of(const Json& data, const char* key)
{
    auto it = data.find(key);
    return it != data.end() && it->is_string() ? qs(it->get_ref<const std::string&>()) : QString();
}

inline std::string transport_driver(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto t = data.find("transport");
    if (t == data.end() || !t->is_object()) return {};
    auto d = t->find("driver");
    return d != t->end() && d->is_string() ? d->get<std::string>() : std::string();
}

inline Json connection_defaults(const CatalogEntry& entry)
{
    const Json& data = entry.data();
    auto it = data.find("connection_defaults");
    return it != data.end() && it->is_object() ? *it : Json::object();
}

inline QString shown_error(const std::exception& e)
{
    if (const auto* u = dynamic_cast<const UserError*>(&e)) return _(u->message());
    return _(QString::fromUtf8(e.what()));
}

} // namespace kt::roaster_wizard_impl

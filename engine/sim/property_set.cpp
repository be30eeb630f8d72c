// The start-up property set: named modules, each with named 64-bit values.
#include <cstring>
#include <new>

#include "sim_core.h"
#include "sim_engine.h"

// One instance shared by the whole process; its address marks a set whose allocation failed, so
// the functions below compare against it before they change or delete a set.
sim::detail::PropertySet& sim::detail::PropertySet::Empty()
{
    static PropertySet empty;
    return empty;
}

// The pointer leads into the modules vector, so a later push_back there may leave it dangling.
sim::detail::PropertySet::Module* sim::detail::PropertySet::Find(const XnChar* name)
{
    for (Module& module : modules)
        if (module.name == name)
            return &module;
    return nullptr;
}

using Impl = sim::detail::PropertySet;

extern "C" {

void* SimCorePropertySetCreate(void)
{
    Impl* impl = new (std::nothrow) Impl();
    return impl != nullptr ? impl : &Impl::Empty();
}

void SimCorePropertySetDestroy(void* properties)
{
    // The shared set is static, not from new, and must never reach delete.
    if (properties != &Impl::Empty())
        delete static_cast<Impl*>(properties);
}

XnStatus SimCoreAddModule(void* properties, const XnChar* module)
{
    Impl* const impl = static_cast<Impl*>(properties);
    if (module == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (impl == &Impl::Empty())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        // Adding a module again succeeds and keeps the properties it already has.
        if (impl->Find(module) == nullptr)
            impl->modules.push_back({module, {}});
        return XN_STATUS_OK;
    }
    catch (...)
    {
        return XN_STATUS_ALLOC_FAILED;
    }
}

XnStatus SimCoreAddProperty(void* properties, const XnChar* module, const XnChar* property, XnUInt64 value)
{
    Impl* const impl = static_cast<Impl*>(properties);
    if (module == nullptr || property == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (impl == &Impl::Empty())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        Impl::Module* found = impl->Find(module);
        // A module has to be added before its properties.
        if (found == nullptr)
            return XN_STATUS_NO_MATCH;
        for (auto& existing : found->properties)
            if (existing.name == property)
            {
                // A repeated name keeps its place and takes the later value: adding 5, then 7,
                // leaves one entry holding 7.
                existing.value = value;
                return XN_STATUS_OK;
            }
        found->properties.push_back({property, value});
        return XN_STATUS_OK;
    }
    catch (...)
    {
        // No exception may cross into the facade, which has no C++ runtime to handle it.
        return XN_STATUS_ALLOC_FAILED;
    }
}

} // extern "C"

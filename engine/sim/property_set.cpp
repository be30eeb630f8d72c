// The start-up property set: named modules, each with named 64-bit values.
#include <cstring>
#include <new>

#include "sim_engine.h"

XnVPropertySet::Impl& XnVPropertySet::Impl::Empty()
{
    static Impl empty;
    return empty;
}

XnVPropertySet::Impl::Module* XnVPropertySet::Impl::Find(const XnChar* name)
{
    for (Module& module : modules)
        if (module.name == name)
            return &module;
    return nullptr;
}

XnVPropertySet::XnVPropertySet()
{
    impl_ = new (std::nothrow) Impl();
    if (impl_ == nullptr)
        impl_ = &Impl::Empty();
}

XnVPropertySet::~XnVPropertySet()
{
    if (impl_ != &Impl::Empty())
        delete impl_;
}

XnStatus XnVPropertySet::AddModule(const XnChar* module)
{
    if (module == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (impl_ == &Impl::Empty())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        if (impl_->Find(module) == nullptr)
            impl_->modules.push_back({module, {}});
        return XN_STATUS_OK;
    }
    catch (...)
    {
        return XN_STATUS_ALLOC_FAILED;
    }
}

XnStatus XnVPropertySet::AddProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
{
    if (module == nullptr || property == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (impl_ == &Impl::Empty())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        Impl::Module* found = impl_->Find(module);
        if (found == nullptr)
            return XN_STATUS_NO_MATCH;
        for (auto& existing : found->properties)
            if (existing.name == property)
            {
                existing.value = value;
                return XN_STATUS_OK;
            }
        found->properties.push_back({property, value});
        return XN_STATUS_OK;
    }
    catch (...)
    {
        return XN_STATUS_ALLOC_FAILED;
    }
}

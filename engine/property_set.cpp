// The start-up property set: named modules, each with named 64-bit values.
#include <cstring>
#include <new>

#include "sim_engine.h"

namespace
{

// What a set refers to when its own contents could not be allocated, so
// that GetContents always has something to show.
XnVPropertySet::Contents& EmptyContents()
{
    // Its address also marks a set whose allocation failed: the add functions compare against it
    // and refuse, which keeps this shared object empty.
    static XnVPropertySet::Contents empty; // allocates nothing
    return empty;
}

XnVPropertySet::Contents::Module* FindModule(XnVPropertySet::Contents& contents, const XnChar* name)
{
    for (auto& module : contents.modules)
        if (module.name == name)
            return &module;
    return nullptr;
}

} // namespace

XnVPropertySet::XnVPropertySet()
{
    contents_ = new (std::nothrow) Contents();
    if (contents_ == nullptr)
        contents_ = &EmptyContents();
}

XnVPropertySet::~XnVPropertySet()
{
    // The shared fallback has static storage and must not be deleted.
    if (contents_ != &EmptyContents())
        delete contents_;
}

// Adding a module that is already there succeeds and keeps its properties.
XnStatus XnVPropertySet::AddModule(const XnChar* module)
{
    if (module == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (contents_ == &EmptyContents())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        if (FindModule(*contents_, module) == nullptr)
            contents_->modules.push_back({module, {}});
        return XN_STATUS_OK;
    }
    catch (...)
    {
        return XN_STATUS_ALLOC_FAILED;
    }
}

// The module must have been added first, otherwise the answer is XN_STATUS_NO_MATCH. Names stay
// unique within a module: adding a property with 1 and then again with 2 leaves one entry, holding
// 2.
XnStatus XnVPropertySet::AddProperty(const XnChar* module, const XnChar* property, XnUInt64 value)
{
    if (module == nullptr || property == nullptr)
        return XN_STATUS_NULL_INPUT_PTR;
    if (contents_ == &EmptyContents())
        return XN_STATUS_ALLOC_FAILED;
    try
    {
        Contents::Module* found = FindModule(*contents_, module);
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
        // Growing the list or copying a name may throw; the caller gets a status instead.
        return XN_STATUS_ALLOC_FAILED;
    }
}

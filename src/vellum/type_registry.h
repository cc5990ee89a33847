#pragma once

#include <any>
#include <map>
#include <memory>
#include <typeindex>

namespace tarvex::vellum {

class ByteReader;
class ByteWriter;

// A codec for one record type, stored under the tag 32 + typeId.
class TypeAdapter
{
public:
    virtual ~TypeAdapter() = default;
    virtual int typeId() const = 0;
    virtual std::type_index type() const = 0;
    virtual void write(ByteWriter &writer, const std::any &record) const = 0;
    // Reads the record after its tag; throws FormatError when the bytes do not make one.
    virtual std::any read(ByteReader &reader) const = 0;
};

template<typename T>
class TypedAdapter : public TypeAdapter
{
public:
    std::type_index type() const final { return typeid(T); }
    void write(ByteWriter &writer, const std::any &record) const final
    {
        writeRecord(writer, std::any_cast<const T &>(record));
    }
    std::any read(ByteReader &reader) const final { return readRecord(reader); }

protected:
    virtual void writeRecord(ByteWriter &writer, const T &record) const = 0;
    virtual T readRecord(ByteReader &reader) const = 0;
};

// The record codecs known to the box store. Register every adapter before opening a box that
// holds its records; the registry must outlive the boxes that use it.
class TypeRegistry
{
public:
    // The process-wide registry used by the application's store.
    static TypeRegistry &global();

    bool isRegistered(int typeId) const { return m_byId.count(typeId) > 0; }
    // Takes ownership; returns false (and keeps the earlier one) when the id is taken.
    bool registerAdapter(std::shared_ptr<const TypeAdapter> adapter);
    const TypeAdapter *adapterForId(int typeId) const;
    const TypeAdapter *adapterForType(std::type_index type) const;

private:
    std::map<int, std::shared_ptr<const TypeAdapter>> m_byId;
    std::map<std::type_index, std::shared_ptr<const TypeAdapter>> m_byType;
};

} // namespace tarvex::vellum

// The native records behind the script objects of one class. A script may call a method
// with any object as `this` (File.prototype.read.call(other)), so a method uses the
// object's data only when it is a live record of its own class: another class's data is
// never read as ours.
#pragma once

#include "platform/jse/jse.h"

#include <memory>
#include <mutex>
#include <unordered_set>

template <class Record>
class ScriptObjectRecords {
public:
    // Hands the record to the object (its data) and the callbacks; false when the object
    // cannot carry it, and the record is then deleted.
    static bool Attach(jseContext cx, jseVariable object, std::unique_ptr<Record> record,
                       const jseObjectCallbacks* callbacks)
    {
        {
            std::lock_guard lock(Table().mutex);
            Table().live.insert(record.get());
        }
        jseSetObjectData(cx, object, record.get());
        if (jseGetObjectData(cx, object) != record.get()) {
            Forget(record.get());
            return false;
        }
        jseSetObjectCallbacks(cx, object, callbacks);
        record.release();
        return true;
    }

    // The record of the object, or null when its data is not one of ours.
    static Record* Of(jseContext cx, jseVariable object)
    {
        void* data = object ? jseGetObjectData(cx, object) : nullptr;
        if (!data)
            return nullptr;
        std::lock_guard lock(Table().mutex);
        return Table().live.count(data) ? static_cast<Record*>(data) : nullptr;
    }
    static Record* OfThis(jseContext cx) { return Of(cx, jseGetCurrentThisVariable(cx)); }

    // Takes the record back from a finalised object: the caller owns it now.
    static std::unique_ptr<Record> Detach(jseContext cx, jseVariable object)
    {
        Record* record = Of(cx, object);
        if (record)
            Forget(record);
        return std::unique_ptr<Record>(record);
    }

private:
    struct Live {
        std::mutex mutex;
        std::unordered_set<const void*> live;
    };
    static Live& Table()
    {
        static Live* table = new Live(); // finalisers may run while the process ends
        return *table;
    }
    static void Forget(const void* record)
    {
        std::lock_guard lock(Table().mutex);
        Table().live.erase(record);
    }
};

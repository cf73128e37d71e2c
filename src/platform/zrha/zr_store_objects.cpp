// The store's objects (types, groups, resources), their values and the
// definitions of the types.
#include <sqlite3.h>

#include <string_view>

#include "zr_store_sqlite.h"
#include "zrha.h"

namespace zr {

namespace {

// Keeps objects, property values and type definitions in the SQLite tables objects, vals and defs,
// with the counters gen and seq as rows of meta. The reading methods take a statement from stmt(),
// bind its parameters, step through the rows, copy the columns out and reset it; an unexpected
// code goes through fail(). Creating or deleting an object ends in bump_cluster(), and for a
// resource bumps its group first. type_def() keeps the definitions it read in defs_, though not
// during a write. Text is bound so that SQLite takes its own copy, which lets callers pass
// temporaries.
void bind_text(sqlite3_stmt *st, int i, const std::string &s) { sqlite3_bind_text(st, i, s.c_str(), -1, SQLITE_TRANSIENT); }

// Binds an object's key: ?1 kind, ?2 name.
void bind_object(sqlite3_stmt *st, Kind kind, const std::string &name)
{
    // Queries that use this must number the kind ?1 and the name ?2, whatever the name's column is
    // called (name in objects, obj in vals); further parameters start at ?3.
    sqlite3_bind_int(st, 1, static_cast<int>(kind));
    bind_text(st, 2, name);
}

// Binds the key of one stored value: the object's, then ?3 scope, ?4 property and ?5 node.
void bind_value_key(sqlite3_stmt *st, Kind kind, const std::string &name, Scope scope, const std::string &prop,
                    const std::string &node)
{
    bind_object(st, kind, name);
    sqlite3_bind_int(st, 3, static_cast<int>(scope));
    bind_text(st, 4, prop);
    bind_text(st, 5, node);
}

void text(sqlite3_stmt *st, int col, std::string &out)
{
    // A NULL column gives a null pointer and becomes an empty string. The text is copied because
    // SQLite's pointer does not outlive the next step or reset.
    const unsigned char *p = sqlite3_column_text(st, col);
    out.assign(p != nullptr ? reinterpret_cast<const char *>(p) : "");
}

// Steps st to its end, appending the first column of each row to out; the
// last step's code (SQLITE_DONE when every row came).
int column_texts(sqlite3_stmt *st, std::vector<std::string> &out)
{
    int rc;
    // The loop ends on the first code that is not a row, and that code is returned rather than the
    // one of the reset. After a failure out still holds the rows read so far.
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        out.emplace_back();
        text(st, 0, out.back());
    }
    sqlite3_reset(st);
    return rc;
}

// These codes mean that the object is absent, not that the database failed; create_object() relies
// on the difference to go on.
int missing(Kind kind)
{
    switch (kind) {
    case Kind::Cluster:
        return ZRHA_ERR_CLUSTER;
    case Kind::Type:
        return ZRHA_ERR_RT;
    case Kind::Group:
        return ZRHA_ERR_RG;
    case Kind::Resource:
        return ZRHA_ERR_RSRC;
    }
    return ZRHA_ERR_INTERNAL;
}

} // namespace

int SqliteStore::object(Kind kind, const std::string &name, Object &out) { return object(kind, name, out, nullptr); }

// seq may be null when the creation number is not wanted; type_def() asks for it to recognise the
// definitions it has kept. out is filled only when the row exists.
int SqliteStore::object(Kind kind, const std::string &name, Object &out, int64_t *seq)
{
    sqlite3_stmt *st = stmt("SELECT gen, grp, type, seq FROM objects WHERE kind=?1 AND name=?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    int rc = sqlite3_step(st);
    if (rc == SQLITE_ROW) {
        out.kind = kind;
        out.name = name;
        out.gen = sqlite3_column_int64(st, 0);
        text(st, 1, out.group);
        text(st, 2, out.type);
        if (seq != nullptr)
            *seq = sqlite3_column_int64(st, 3);
    }
    // The reset comes after the columns were copied, and rc keeps the step's result for the checks
    // below: done on the first step means that no row matched.
    sqlite3_reset(st);
    if (rc == SQLITE_DONE)
        return missing(kind);
    return rc == SQLITE_ROW ? 0 : fail(rc);
}

int SqliteStore::generations(Kind kind, const std::string &name, int64_t &cluster, int64_t &object_gen)
{
    // One statement reads both generations. The inner SELECT yields NULL for an absent object, so
    // the row of meta still comes and the cluster's generation is known either way.
    sqlite3_stmt *st = stmt("SELECT CAST(value AS INTEGER),"
                            " (SELECT gen FROM objects WHERE kind=?1 AND name=?2)"
                            " FROM meta WHERE key='gen'");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    int rc = sqlite3_step(st);
    // The NULL check is what tells an absent object, since reading a NULL column as a number gives
    // 0.
    bool found = rc == SQLITE_ROW && sqlite3_column_type(st, 1) != SQLITE_NULL;
    if (rc == SQLITE_ROW) {
        cluster = sqlite3_column_int64(st, 0);
        object_gen = sqlite3_column_int64(st, 1);
    }
    sqlite3_reset(st);
    if (rc == SQLITE_DONE) // no generation record: read as one read each
        return Store::generations(kind, name, cluster, object_gen);
    if (rc != SQLITE_ROW)
        return fail(rc);
    // For an absent object cluster is set all the same, and object_gen is 0.
    return found ? 0 : missing(kind);
}

int SqliteStore::objects(Kind kind, std::vector<std::string> &out)
{
    out.clear();
    // seq grows with each creation, so this order is the creation order.
    sqlite3_stmt *st = stmt("SELECT name FROM objects WHERE kind=?1 ORDER BY seq");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int(st, 1, static_cast<int>(kind));
    int rc = column_texts(st, out);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::group_resources(const std::string &group, std::vector<std::string> &out)
{
    // The group itself is not looked up: an unknown one gives an empty list and 0, not
    // ZRHA_ERR_RG.
    out.clear();
    sqlite3_stmt *st = stmt("SELECT name FROM objects WHERE kind=3 AND grp=?1 ORDER BY seq");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_text(st, 1, group);
    int rc = column_texts(st, out);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::create_object(const Object &obj)
{
    Object old;
    int rc = object(obj.kind, obj.name, old);
    if (rc == 0) {
        last_error_ = "an object named " + obj.name + " exists already";
        return ZRHA_ERR_INVAL;
    }
    // Only the code for an absent object lets the creation go on; anything else is a failure of
    // the lookup.
    if (rc != missing(obj.kind))
        return rc;
    // The counter moves before the insert, whose inner SELECT then reads the new number: from 41
    // the object gets 42.
    sqlite3_stmt *st = stmt("UPDATE meta SET value=CAST(value AS INTEGER)+1 WHERE key='seq'");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    if (rc = step_done(st); rc != 0)
        return rc;
    // The generation starts past the cluster's, so that a re-created
    // object never meets a handle of the one before with the same number.
    st = stmt("INSERT INTO objects(kind, name, gen, seq, grp, type) VALUES(?1, ?2,"
              " (SELECT CAST(value AS INTEGER) FROM meta WHERE key='gen'),"
              " (SELECT CAST(value AS INTEGER) FROM meta WHERE key='seq'), ?3, ?4)");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int(st, 1, static_cast<int>(obj.kind));
    bind_text(st, 2, obj.name);
    bind_text(st, 3, obj.group);
    bind_text(st, 4, obj.type);
    if (rc = step_done(st); rc != 0)
        return rc;
    // The bump runs only for a resource, and a missing group makes the creation fail with its
    // code.
    if (obj.kind == Kind::Resource && (rc = bump(Kind::Group, obj.group)) != 0)
        return rc;
    return bump_cluster();
}

int SqliteStore::delete_object(Kind kind, const std::string &name)
{
    // Read while the row still exists, as the group's name is needed for the bump at the end; an
    // absent object ends the call before any delete.
    Object old;
    if (int rc = object(kind, name, old); rc != 0)
        return rc;
    sqlite3_stmt *st = stmt("DELETE FROM vals WHERE kind=?1 AND obj=?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    if (int rc = step_done(st); rc != 0)
        return rc;
    st = stmt("DELETE FROM objects WHERE kind=?1 AND name=?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    if (int rc = step_done(st); rc != 0)
        return rc;
    // Only types have rows in defs. They go with the record, so that a type registered again under
    // this name does not pick up the old definitions.
    if (kind == Kind::Type) {
        st = stmt("DELETE FROM defs WHERE type=?1");
        if (st == nullptr)
            return ZRHA_ERR_INTERNAL;
        bind_text(st, 1, name);
        if (int rc = step_done(st); rc != 0)
            return rc;
    }
    // A missing group is passed over, so a resource can be deleted after its group; other errors
    // still stop the call.
    if (kind == Kind::Resource)
        if (int rc = bump(Kind::Group, old.group); rc != 0 && rc != ZRHA_ERR_RG)
            return rc;
    return bump_cluster();
}

int SqliteStore::bump(Kind kind, const std::string &name)
{
    // Past the cluster's generation too, as in create_object.
    sqlite3_stmt *st = stmt("UPDATE objects SET gen=MAX(gen+1,"
                            " (SELECT CAST(value AS INTEGER) FROM meta WHERE key='gen'))"
                            " WHERE kind=?1 AND name=?2");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    if (int rc = step_done(st); rc != 0)
        return rc;
    // An UPDATE that matches no row is no error to SQLite, so the count of changed rows is what
    // shows an absent object. It must be read before another statement changes rows.
    return sqlite3_changes(db_) == 1 ? 0 : missing(kind);
}

int SqliteStore::value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
                 std::string &out, bool &found)
{
    sqlite3_stmt *st = stmt("SELECT value FROM vals WHERE kind=?1 AND obj=?2 AND scope=?3 AND prop=?4 AND node=?5");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_value_key(st, kind, name, scope, prop, node);
    int rc = sqlite3_step(st);
    // No row is a normal answer: found is false, out keeps what it held and the call returns 0,
    // even when the object itself does not exist.
    found = rc == SQLITE_ROW;
    if (found)
        text(st, 0, out);
    sqlite3_reset(st);
    return rc == SQLITE_ROW || rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::set_value(Kind kind, const std::string &name, Scope scope, const std::string &prop, const std::string &node,
                     const std::string &value)
{
    // OR REPLACE removes a row that clashes on a unique key before the new one goes in. No
    // generation is bumped here and the object is not checked; that is left to the caller.
    sqlite3_stmt *st = stmt("INSERT OR REPLACE INTO vals(kind, obj, scope, prop, node, value) VALUES(?1,?2,?3,?4,?5,?6)");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_value_key(st, kind, name, scope, prop, node);
    bind_text(st, 6, value);
    return step_done(st);
}

int SqliteStore::values(Kind kind, const std::string &name, std::vector<StoredValue> &out)
{
    out.clear();
    // The same order that the key-value store sorts its values into.
    sqlite3_stmt *st = stmt("SELECT scope, prop, node, value FROM vals WHERE kind=?1 AND obj=?2"
                            " ORDER BY scope, prop, node");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_object(st, kind, name);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        StoredValue v;
        v.scope = static_cast<Scope>(sqlite3_column_int(st, 0));
        text(st, 1, v.prop);
        text(st, 2, v.node);
        text(st, 3, v.value);
        out.push_back(v);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::all_objects(Kind kind, std::vector<Object> &out)
{
    out.clear();
    // The same creation order as objects(), with each whole record read in one pass instead of one
    // query per name.
    sqlite3_stmt *st = stmt("SELECT name, gen, grp, type FROM objects WHERE kind=?1 ORDER BY seq");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int(st, 1, static_cast<int>(kind));
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        Object o;
        o.kind = kind;
        text(st, 0, o.name);
        o.gen = sqlite3_column_int64(st, 1);
        text(st, 2, o.group);
        text(st, 3, o.type);
        out.push_back(std::move(o));
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::all_values(Kind kind, std::map<std::string, std::vector<StoredValue>> &out)
{
    out.clear();
    sqlite3_stmt *st = stmt("SELECT obj, scope, prop, node, value FROM vals WHERE kind=?1"
                            " ORDER BY obj, scope, prop, node");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    sqlite3_bind_int(st, 1, static_cast<int>(kind));
    int rc;
    std::string obj;
    std::vector<StoredValue> *at = nullptr;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        // The view points into SQLite's memory and is good only for this row, so the name is
        // copied into obj before it serves for comparison with later rows.
        const unsigned char *p = sqlite3_column_text(st, 0);
        std::string_view name(p != nullptr ? reinterpret_cast<const char *>(p) : "");
        // Sorting by obj keeps the rows of one object together, so the map is searched once per
        // object. An object without values has no row and so gets no entry.
        if (at == nullptr || name != obj) {
            obj.assign(name);
            at = &out[obj];
        }
        StoredValue v;
        v.scope = static_cast<Scope>(sqlite3_column_int(st, 1));
        text(st, 2, v.prop);
        text(st, 3, v.node);
        text(st, 4, v.value);
        at->push_back(std::move(v));
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::add_type(const TypeDef &def)
{
    Object obj;
    obj.kind = Kind::Type;
    obj.name = def.name;
    // An existing name is refused here, before any definition is written, and the general message
    // is replaced by one that names the type.
    if (int rc = create_object(obj); rc != 0) {
        if (rc == ZRHA_ERR_INVAL)
            last_error_ = "resource type " + def.name + " is registered already";
        return rc;
    }
    // The index in this array is the scope number stored in defs, and read_defs() sorts the rows
    // back by it: 0 to rt, 1 to resource, the rest to extension.
    const std::vector<PropDef> *lists[] = {&def.rt, &def.resource, &def.extension};
    for (int scope = 0; scope < 3; ++scope) {
        for (size_t i = 0; i < lists[scope]->size(); ++i) {
            const PropDef &d = (*lists[scope])[i];
            sqlite3_stmt *st = stmt("INSERT INTO defs(type, scope, pos, name, ptype, has_default, dflt)"
                                    " VALUES(?1,?2,?3,?4,?5,?6,?7)");
            if (st == nullptr)
                return ZRHA_ERR_INTERNAL;
            bind_text(st, 1, def.name);
            sqlite3_bind_int(st, 2, scope);
            // The position keeps the order of the list, which read_defs() restores by sorting on
            // it.
            sqlite3_bind_int(st, 3, static_cast<int>(i));
            bind_text(st, 4, d.name);
            bind_text(st, 5, ptype_text(d));
            sqlite3_bind_int(st, 6, d.has_default ? 1 : 0);
            bind_text(st, 7, d.dflt);
            if (int rc = step_done(st); rc != 0)
                return rc;
            // Only the first list has values, and rt_set and rt_values must be at least as long as
            // it. An unset value is not stored, which type_def() later reports as not set.
            if (scope == 0 && def.rt_set[i])
                if (int rc = set_value(Kind::Type, def.name, Scope::System, d.name, "", def.rt_values[i]); rc != 0)
                    return rc;
        }
    }
    return 0;
}

// Appends to the lists of out without clearing them, so the caller must pass an empty definition.
// The values and their flags are left for type_def() to fill.
int SqliteStore::read_defs(const std::string &name, TypeDef &out)
{
    sqlite3_stmt *st = stmt("SELECT scope, name, ptype, has_default, dflt FROM defs WHERE type=?1 ORDER BY scope, pos");
    if (st == nullptr)
        return ZRHA_ERR_INTERNAL;
    bind_text(st, 1, name);
    int rc;
    while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
        PropDef d;
        std::string ptype;
        text(st, 1, d.name);
        text(st, 2, ptype);
        parse_ptype(ptype, d);
        d.has_default = sqlite3_column_int(st, 3) != 0;
        text(st, 4, d.dflt);
        int scope = sqlite3_column_int(st, 0);
        if (scope == 0)
            out.rt.push_back(d);
        else if (scope == 1)
            out.resource.push_back(d);
        else
            out.extension.push_back(d);
    }
    sqlite3_reset(st);
    return rc == SQLITE_DONE ? 0 : fail(rc);
}

int SqliteStore::type_def(const std::string &name, TypeDef &out, bool with_values)
{
    Object obj;
    int64_t seq = 0;
    if (int rc = object(Kind::Type, name, obj, &seq); rc != 0)
        return rc;
    // Both numbers must match for a reuse: definitions kept under (7, 12) are read again once the
    // type was bumped to (7, 13) or registered anew with another creation number.
    DefsKey key{seq, obj.gen};
    out = TypeDef();
    out.name = name;
    // A type's definitions are written only with its record (registration
    // takes a new creation number), so a committed record's number and
    // generation name them for good: a read transaction reuses what this
    // connection read of them before. A write may still roll back: it reads.
    auto cached = writing_ ? defs_.end() : defs_.find(name);
    // During a write the lookup already counts as not found, so the definitions come from the
    // database and are not kept either.
    if (cached != defs_.end() && cached->second.first == key) {
        const TypeDef &d = cached->second.second;
        out.rt = d.rt;
        out.resource = d.resource;
        out.extension = d.extension;
    } else {
        if (int rc = read_defs(name, out); rc != 0)
            return rc;
        if (!writing_) {
            // Only the definitions are kept. set_value() can change a value without a new
            // generation, so the key would not show it, and the values are read again on each
            // call.
            auto &kept = defs_[name];
            kept.first = key;
            kept.second.rt = out.rt;
            kept.second.resource = out.resource;
            kept.second.extension = out.extension;
        }
    }
    // Sized to match rt before the loop, which writes by index. Without with_values they stay
    // empty and marked as not set.
    out.rt_values.assign(out.rt.size(), std::string());
    out.rt_set.assign(out.rt.size(), false);
    for (size_t i = 0; with_values && i < out.rt.size(); ++i) {
        bool found = false;
        if (int r = value(Kind::Type, name, Scope::System, out.rt[i].name, "", out.rt_values[i], found); r != 0)
            return r;
        out.rt_set[i] = found;
    }
    return 0;
}

} // namespace zr

/*
 * Answers PostgREST-style table requests against the SQLite store, with PostgreSQL's error codes,
 * messages and row-level security rules. handle_rest identifies the caller under the store mutex,
 * refuses bad tokens, finds the table in a fixed schema, then sends GET and HEAD to select_rows
 * and POST to insert_rows. select_rows turns query parameters into parameterised SQL that is
 * always restricted to the caller's user_id. insert_rows converts a JSON body into rows, fills
 * defaults, and checks policies, then not-null and size constraints, before it writes every row in
 * one transaction. Values move between JSON, text and SqlValue according to each column's Type.
 */
#include "devbackend/rest_service.hpp"

#include "devbackend/crypto.hpp"

#include <algorithm>
#include <charconv>
#include <limits>
#include <set>

namespace ostrilo::devbackend {

namespace {

using ordered_json = nlohmann::ordered_json;

// Decides how from_text parses input and how to_json and row_text print. timestamptz values are
// held as int64 microseconds.
enum class Type { uuid, text, bigint, timestamptz };

// How a column gets its value when an insert does not name it.
enum class Fill { null, random_uuid, now, caller };

// fill applies when an insert does not name the column, or names it but omits it under Prefer
// missing=default.
struct Column {
    std::string_view name;
    Type type;
    bool not_null;
    Fill fill;
};

// Used only by inserts; reads always restrict rows to the caller's user_id.
enum class Policy {
    owner,              // the row's user_id is the caller
    owner_of_device,    // and the device the row names is the caller's too
};

struct Table {
    std::string_view name;
    std::vector<Column> columns;
    Policy insert_policy;
    // When not empty, insert_rows refuses a negative `size` and puts this name in the error. It
    // reads the column "size", so a table that sets this must have one.
    std::string_view check_name; // a CHECK constraint on `size` >= 0, when the table has one

    const Column* find(std::string_view column) const
    {
        for (const auto& c : columns)
            if (c.name == column) return &c;
        return nullptr;
    }
    // column must point into this table's columns; the result is the position in every row vector,
    // which follows the same order.
    std::size_t index(const Column* column) const { return static_cast<std::size_t>(column - columns.data()); }
};

// The columns and rules of schema.sql; the SQLite tables carry the same column names.
const std::vector<Table>& tables()
{
    // Built once on first use. Column order here is the order of SQL column lists and row vectors.
    // insert_rows looks up "user_id" in every table, and "device_id" for owner_of_device.
    static const std::vector<Table> all = {
        Table{.name = "devices",
              .columns = {{"id", Type::uuid, true, Fill::random_uuid},
                          {"user_id", Type::uuid, true, Fill::caller},
                          {"name", Type::text, true, Fill::null},
                          {"created_at", Type::timestamptz, true, Fill::now}},
              .insert_policy = Policy::owner},
        Table{.name = "snapshots",
              .columns = {{"id", Type::uuid, true, Fill::random_uuid},
                          {"device_id", Type::uuid, true, Fill::null},
                          {"user_id", Type::uuid, true, Fill::caller},
                          {"storage_path", Type::text, true, Fill::null},
                          {"size", Type::bigint, true, Fill::null},
                          {"created_at", Type::timestamptz, true, Fill::now}},
              .insert_policy = Policy::owner_of_device,
              .check_name = "snapshots_size_check"},
    };
    return all;
}

const Table* find_table(std::string_view name)
{
    for (const auto& t : tables())
        if (t.name == name) return &t;
    return nullptr;
}

// Only names taken from tables() reach this, so inner quotes are not escaped.
std::string quoted(std::string_view name) { return "\"" + std::string(name) + "\""; }

// PostgreSQL's type names, used in the IS TRUE/FALSE/UNKNOWN error.
std::string type_name(Type type)
{
    switch (type) {
    case Type::uuid: return "uuid";
    case Type::text: return "text";
    case Type::bigint: return "bigint";
    case Type::timestamptz: return "timestamp with time zone";
    }
    return "text";
}

// ordered_json keeps the keys in the order code, details, hint, message; a null details or hint is
// sent as JSON null.
Reply rest_error(int status, std::string_view code, std::string_view message, ordered_json details = nullptr,
                 ordered_json hint = nullptr)
{
    ordered_json body;
    body["code"] = code;
    body["details"] = std::move(details);
    body["hint"] = std::move(hint);
    body["message"] = message;
    return json_reply(status, body);
}

// The message carries its own quotes, e.g. order=x.up gives "\"failed to parse order (x.up)\"",
// with details "unexpected input".
Reply parse_error(std::string_view what, std::string_view value)
{
    return rest_error(400, "PGRST100", "\"failed to parse " + std::string(what) + " (" + std::string(value) + ")\"",
                      "unexpected input");
}

Reply missing_column(const Table& table, std::string_view column)
{
    return rest_error(400, "42703", "column " + std::string(table.name) + "." + std::string(column) + " does not exist");
}

// An anonymous caller gets 401 and a signed-in one gets 403, with the same code.
Reply permission_denied(const Table& table, bool anonymous)
{
    return rest_error(anonymous ? 401 : 403, "42501", "permission denied for table " + std::string(table.name));
}

// Only ASCII whitespace counts, regardless of locale.
bool is_ascii_space(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v'; }

std::string_view trim_ascii(std::string_view text)
{
    while (!text.empty() && is_ascii_space(text.front())) text.remove_prefix(1);
    while (!text.empty() && is_ascii_space(text.back())) text.remove_suffix(1);
    return text;
}

// Keeps empty parts: "a,,b" gives ["a", "", "b"] and "" gives [""]. The views point into text,
// which must outlive them.
std::vector<std::string_view> split(std::string_view text, char separator)
{
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    while (true) {
        std::size_t end = text.find(separator, start);
        parts.push_back(text.substr(start, end == std::string_view::npos ? std::string_view::npos : end - start));
        if (end == std::string_view::npos) break;
        start = end + 1;
    }
    return parts;
}

// Reads a text as a value of the column's type, as PostgreSQL reads input text.
std::expected<SqlValue, Reply> from_text(const Column& column, std::string_view text)
{
    // uuid input is stored as canonical_uuid returns it. bigint input is trimmed and may carry one
    // '+', which from_chars alone refuses. So " +42 " gives 42, "4 2" gives 22P02, and
    // "99999999999999999999" gives 22003, because range is tested before syntax.
    switch (column.type) {
    case Type::text: return SqlValue(std::string(text));
    case Type::uuid: {
        auto uuid = canonical_uuid(text);
        if (!uuid)
            return std::unexpected(rest_error(400, "22P02", "invalid input syntax for type uuid: \"" + std::string(text) + "\""));
        return SqlValue(*uuid);
    }
    case Type::bigint: {
        std::string_view digits = trim_ascii(text);
        if (!digits.empty() && digits.front() == '+') digits.remove_prefix(1);
        std::int64_t value = 0;
        auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
        if (ec == std::errc::result_out_of_range)
            return std::unexpected(rest_error(400, "22003", "value \"" + std::string(text) + "\" is out of range for type bigint"));
        if (digits.empty() || ec != std::errc() || end != digits.data() + digits.size())
            return std::unexpected(rest_error(400, "22P02", "invalid input syntax for type bigint: \"" + std::string(text) + "\""));
        return SqlValue(value);
    }
    case Type::timestamptz: {
        auto micros = parse_timestamp(trim_ascii(text));
        if (!micros)
            return std::unexpected(rest_error(
                400, "22007", "invalid input syntax for type timestamp with time zone: \"" + std::string(text) + "\""));
        return SqlValue(*micros);
    }
    }
    return SqlValue(std::string(text));
}

// Reads a JSON member as the column's value: JSON null is SQL NULL, a number goes straight into
// a bigint, and everything else goes through its text as PostgreSQL's record population does.
std::expected<SqlValue, Reply> from_json(const Column& column, const nlohmann::json& value)
{
    // JSON null becomes NULL even in a not-null column; insert_rows reports that later. Other
    // non-string values go through their dumped text: 1.5 for a bigint gives "1.5" and 22P02,
    // while 7 for a text column stores "7".
    if (value.is_null()) return SqlValue(std::monostate{});
    if (value.is_string()) return from_text(column, value.get_ref<const std::string&>());
    if (column.type == Type::bigint && value.is_number_integer()) {
        // An unsigned JSON integer above INT64_MAX cannot be read as int64, so it is refused with
        // 22003 here.
        if (value.is_number_unsigned() && value.get<std::uint64_t>() > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
            return std::unexpected(rest_error(400, "22003", "value \"" + value.dump() + "\" is out of range for type bigint"));
        return SqlValue(value.get<std::int64_t>());
    }
    return from_text(column, value.dump());
}

ordered_json to_json(const Column& column, const SqlValue& value)
{
    if (std::holds_alternative<std::monostate>(value)) return nullptr;
    if (column.type == Type::timestamptz) return postgres_timestamp(std::get<std::int64_t>(value));
    if (auto* number = std::get_if<std::int64_t>(&value)) return *number;
    return std::get<std::string>(value);
}

// A value as PostgreSQL prints it inside "Failing row contains (...)".
std::string row_text(const Column& column, const SqlValue& value)
{
    if (std::holds_alternative<std::monostate>(value)) return "null";
    if (column.type == Type::timestamptz) {
        std::string text = postgres_timestamp(std::get<std::int64_t>(value));
        text[10] = ' ';
        return text.substr(0, text.size() - 3);
    }
    if (auto* number = std::get_if<std::int64_t>(&value)) return std::to_string(*number);
    return std::get<std::string>(value);
}

// The columns a `select` asks for: plain column names or "*".
std::expected<std::vector<const Column*>, Reply> parse_select(const Table& table, const Call& call)
{
    // Without a select parameter every column is chosen, in table order. Only the first select
    // value is read.
    std::vector<const Column*> selected;
    auto values = call.query_values("select");
    if (values.empty()) {
        for (const auto& c : table.columns) selected.push_back(&c);
        return selected;
    }
    const std::string& value = values.front();
    for (std::string_view item : split(value, ',')) {
        item = trim_ascii(item);
        // "*" adds the columns not yet chosen, so "name,*" gives name, id, user_id, created_at.
        if (item == "*") {
            for (const auto& c : table.columns)
                if (std::find(selected.begin(), selected.end(), &c) == selected.end()) selected.push_back(&c);
            continue;
        }
        // Aliases, casts, embedded relations and empty items ("a,,b") all fail this test and are
        // refused as a parse error that quotes the whole value.
        bool plain = !item.empty() && std::all_of(item.begin(), item.end(), [](char c) {
            return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
        });
        if (!plain) return std::unexpected(parse_error("select parameter", value));
        const Column* column = table.find(item);
        if (!column) return std::unexpected(missing_column(table, item));
        if (std::find(selected.begin(), selected.end(), column) == selected.end()) selected.push_back(column);
    }
    return selected;
}

// A WHERE fragment with ? placeholders, and its values in placeholder order.
struct Condition {
    std::string sql;
    std::vector<SqlValue> params;
};

// Splits the list of an `in` filter: "(a,b,\"c,d\")".
std::optional<std::vector<std::string>> parse_list(std::string_view text)
{
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') return std::nullopt;
    text = text.substr(1, text.size() - 2);
    std::vector<std::string> items;
    if (text.empty()) return items;
    std::string current;
    bool quoted_item = false;
    for (std::size_t i = 0; i < text.size(); ++i) {
        char c = text[i];
        if (quoted_item) {
            if (c == '\\' && i + 1 < text.size()) current += text[++i];
            else if (c == '"') quoted_item = false;
            else current += c;
        } else if (c == '"') {
            quoted_item = true;
        } else if (c == ',') {
            items.push_back(std::move(current));
            current.clear();
        } else {
            current += c;
        }
    }
    if (quoted_item) return std::nullopt;
    items.push_back(std::move(current));
    return items;
}

// value is "[not.]op.operand", split at the first dot after any not., so "eq.1.5" has operand
// "1.5". Operands are converted by column type before any SQL, so a bad uuid answers 22P02. For
// example, id=not.in.(x,y) becomes NOT ("id" IN (?, ?)), once x and y are valid uuids.
std::expected<Condition, Reply> parse_filter(const Table& table, const std::string& key, const std::string& value)
{
    const Column* column = table.find(key);
    if (!column) return std::unexpected(missing_column(table, key));
    std::string_view rest = value;
    bool negated = false;
    if (rest.starts_with("not.")) {
        negated = true;
        rest.remove_prefix(4);
    }
    std::size_t dot = rest.find('.');
    if (dot == std::string_view::npos) return std::unexpected(parse_error("filter", value));
    std::string_view op = rest.substr(0, dot);
    std::string_view operand = rest.substr(dot + 1);

    Condition condition;
    const std::string name = quoted(column->name);
    static const std::pair<std::string_view, std::string_view> comparisons[] = {
        {"eq", "="}, {"neq", "<>"}, {"gt", ">"}, {"gte", ">="}, {"lt", "<"}, {"lte", "<="}};
    bool matched = false;
    for (const auto& [word, sql] : comparisons) {
        if (op != word) continue;
        auto operand_value = from_text(*column, operand);
        if (!operand_value) return std::unexpected(operand_value.error());
        condition.sql = name + " " + std::string(sql) + " ?";
        condition.params.push_back(std::move(*operand_value));
        matched = true;
    }
    // Only null and not_null are accepted. No column is boolean, so name=is.true answers 42804
    // "argument of IS TRUE must be type boolean, not type text".
    if (!matched && op == "is") {
        if (operand == "null") condition.sql = name + " IS NULL";
        else if (operand == "not_null") condition.sql = name + " IS NOT NULL";
        else if (operand == "true" || operand == "false" || operand == "unknown") {
            std::string upper(operand);
            std::transform(upper.begin(), upper.end(), upper.begin(), [](unsigned char c) { return std::toupper(c); });
            return std::unexpected(rest_error(400, "42804", "argument of IS " + upper + " must be type boolean, not type " +
                                                                type_name(column->type)));
        } else return std::unexpected(parse_error("filter", value));
        matched = true;
    }
    if (!matched && op == "in") {
        auto items = parse_list(operand);
        if (!items) return std::unexpected(parse_error("filter", value));
        std::string marks;
        for (const auto& item : *items) {
            auto item_value = from_text(*column, item);
            if (!item_value) return std::unexpected(item_value.error());
            condition.params.push_back(std::move(*item_value));
            marks += marks.empty() ? "?" : ", ?";
        }
        condition.sql = name + " IN (" + marks + ")";
        matched = true;
    }
    // Any other operator, such as like, is a parse error.
    if (!matched) return std::unexpected(parse_error("filter", value));
    if (negated) condition.sql = "NOT (" + condition.sql + ")";
    return condition;
}

// "created_at.desc,id" gives "\"created_at\" DESC NULLS FIRST, \"id\" ASC NULLS LAST". asc or desc
// is allowed only right after the column, so "id.nullsfirst.desc" is refused.
std::expected<std::string, Reply> parse_order(const Table& table, const std::string& value)
{
    std::string sql;
    for (std::string_view item : split(value, ',')) {
        auto parts = split(trim_ascii(item), '.');
        const Column* column = table.find(parts[0]);
        if (parts[0].empty() || parts.size() > 3) return std::unexpected(parse_error("order", value));
        if (!column) return std::unexpected(missing_column(table, parts[0]));
        bool descending = false;
        std::optional<bool> nulls_first;
        for (std::size_t i = 1; i < parts.size(); ++i) {
            if (parts[i] == "asc" && i == 1) descending = false;
            else if (parts[i] == "desc" && i == 1) descending = true;
            else if (parts[i] == "nullsfirst") nulls_first = true;
            else if (parts[i] == "nullslast") nulls_first = false;
            else return std::unexpected(parse_error("order", value));
        }
        // PostgreSQL puts NULLs last in ascending order and first in descending order.
        bool first = nulls_first.value_or(descending);
        if (!sql.empty()) sql += ", ";
        sql += quoted(column->name) + (descending ? " DESC" : " ASC") + (first ? " NULLS FIRST" : " NULLS LAST");
    }
    return sql;
}

// Accepts only plain decimal digits. "-1" parses but fails the sign test, and "+1" and " 1" fail
// to parse.
std::expected<std::int64_t, Reply> parse_count(std::string_view what, const std::string& value)
{
    std::int64_t number = 0;
    auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), number);
    if (value.empty() || ec != std::errc() || end != value.data() + value.size() || number < 0)
        return std::unexpected(parse_error(what, value));
    return number;
}

// The values of every `Prefer` header, split at commas: "return=representation", "count=exact".
std::set<std::string> preferences(const Call& call)
{
    std::set<std::string> out;
    std::size_t count = call.request.get_header_value_count("Prefer");
    for (std::size_t i = 0; i < count; ++i) {
        const std::string value = call.request.get_header_value("Prefer", i);
        for (std::string_view item : split(value, ','))
            if (auto trimmed = trim_ascii(item); !trimmed.empty()) out.emplace(trimmed);
    }
    return out;
}

// Matches the media type anywhere in Accept, parameters and other types included.
bool wants_single_object(const Call& call)
{
    return call.header("Accept").find("application/vnd.pgrst.object+json") != std::string::npos;
}

// The answer for a list of rows: a JSON array, or the single object a client asked for with
// `Accept: application/vnd.pgrst.object+json`.
Reply rows_reply(int status, const Call& call, ordered_json rows)
{
    if (wants_single_object(call)) {
        if (rows.size() != 1)
            return rest_error(406, "PGRST116", "JSON object requested, multiple (or no) rows returned",
                              "The result contains " + std::to_string(rows.size()) + " rows");
        return json_reply(status, rows[0], "application/vnd.pgrst.object+json; charset=utf-8");
    }
    return json_reply(status, rows);
}

// row holds every column in schema order; the object's keys follow the selected order.
ordered_json project(const Table& table, const std::vector<const Column*>& selected, const std::vector<SqlValue>& row)
{
    ordered_json object = ordered_json::object();
    for (const Column* column : selected) object[std::string(column->name)] = to_json(*column, row[table.index(column)]);
    return object;
}

// SELECT and INSERT both use this list, so statement column i and row[i] match table.columns[i].
std::string column_list(const Table& table)
{
    std::string out;
    for (const auto& c : table.columns) out += (out.empty() ? "" : ", ") + quoted(c.name);
    return out;
}

Reply select_rows(Store& store, const Call& call, const Table& table, const Caller& caller)
{
    auto selected = parse_select(table, call);
    if (!selected) return selected.error();

    // Row-level security: a user sees only their own rows.
    std::string where = "\"user_id\" = ?";
    std::vector<SqlValue> params{SqlValue(caller.user_id)};
    std::string order;
    std::optional<std::int64_t> limit, offset;
    for (const auto& [key, value] : call.query) {
        // These keys shape other operations and are ignored by reads.
        if (key == "select" || key == "columns" || key == "on_conflict") continue;
        // A repeated order, limit or offset keeps its last value.
        if (key == "order") {
            auto parsed = parse_order(table, value);
            if (!parsed) return parsed.error();
            order = *parsed;
        } else if (key == "limit") {
            auto parsed = parse_count("limit parameter", value);
            if (!parsed) return parsed.error();
            limit = *parsed;
        } else if (key == "offset") {
            auto parsed = parse_count("offset parameter", value);
            if (!parsed) return parsed.error();
            offset = *parsed;
        } else {
            auto condition = parse_filter(table, key, value);
            if (!condition) return condition.error();
            where += " AND " + condition->sql;
            for (auto& p : condition->params) params.push_back(std::move(p));
        }
    }
    // Rows that tie on every ordering column come in the order they were inserted.
    std::string sql = "SELECT " + column_list(table) + " FROM " + quoted(table.name) + " WHERE " + where +
                      " ORDER BY " + (order.empty() ? "" : order + ", ") + "rowid LIMIT ? OFFSET ?";
    // SQLite reads LIMIT -1 as no limit.
    params.emplace_back(limit.value_or(-1));
    params.emplace_back(offset.value_or(0));

    ordered_json rows = ordered_json::array();
    {
        // The mutex is held only while the statement runs; done() reports a step that failed
        // rather than ran out of rows.
        std::lock_guard lock(store.mutex);
        auto stmt = store.db.prepare(sql);
        for (std::size_t i = 0; i < params.size(); ++i) stmt.bind(static_cast<int>(i + 1), params[i]);
        while (stmt.step()) {
            std::vector<SqlValue> row;
            for (std::size_t i = 0; i < table.columns.size(); ++i) row.push_back(stmt.value(static_cast<int>(i)));
            rows.push_back(project(table, *selected, row));
        }
        if (auto done = stmt.done(); !done) return rest_error(500, "XX000", done.error().message());
    }
    std::int64_t first = offset.value_or(0);
    Reply reply = rows_reply(200, call, rows);
    reply.headers.emplace_back("Content-Range", rows.empty() ? std::string("*/*")
                                                             : std::to_string(first) + "-" +
                                                                   std::to_string(first + static_cast<std::int64_t>(rows.size()) - 1) + "/*");
    return reply;
}

// ' "size" ' gives size; inner quotes are left as they are.
std::string unquote_column(std::string_view name)
{
    name = trim_ascii(name);
    if (name.size() >= 2 && name.front() == '"' && name.back() == '"') name = name.substr(1, name.size() - 2);
    return std::string(name);
}

Reply insert_rows(Store& store, const Call& call, const Table& table, const Caller& caller)
{
    // Parsed without exceptions, so bad JSON is discarded. A scalar body is refused too. An empty
    // array inserts nothing and still answers 201.
    nlohmann::json body = nlohmann::json::parse(call.request.body, nullptr, false);
    if (body.is_discarded() || !(body.is_object() || body.is_array()))
        return rest_error(400, "PGRST102", "Empty or invalid json");
    std::vector<nlohmann::json> objects;
    if (body.is_object()) objects.push_back(body);
    else
        for (const auto& element : body) {
            if (!element.is_object()) return rest_error(400, "PGRST102", "Empty or invalid json");
            objects.push_back(element);
        }

    // The columns the insert names: the `columns` parameter, else the keys of the first object
    // (then every object must have the same keys).
    std::vector<std::string> names;
    auto columns_param = call.query_values("columns");
    if (!columns_param.empty()) {
        for (std::string_view item : split(columns_param.front(), ','))
            if (auto name = unquote_column(item); !name.empty()) names.push_back(name);
    } else if (!objects.empty()) {
        for (const auto& [key, value] : objects.front().items()) names.push_back(key);
        for (const auto& object : objects) {
            bool same = object.size() == names.size() &&
                        std::all_of(names.begin(), names.end(), [&](const std::string& n) { return object.contains(n); });
            if (!same) return rest_error(400, "PGRST102", "All object keys must match");
        }
    }
    std::vector<const Column*> named;
    for (const auto& name : names) {
        // Names, including those from the columns parameter, must exist in the table (PGRST204);
        // duplicates count once.
        const Column* column = table.find(name);
        if (!column)
            return rest_error(400, "PGRST204",
                              "Could not find the '" + name + "' column of '" + std::string(table.name) + "' in the schema cache");
        if (std::find(named.begin(), named.end(), column) == named.end()) named.push_back(column);
    }
    // Parsed even when no representation is asked for, so a bad select still refuses the insert.
    auto selected = parse_select(table, call);
    if (!selected) return selected.error();
    auto prefer = preferences(call);
    bool missing_default = prefer.contains("missing=default");
    bool representation = prefer.contains("return=representation");

    // Held through building rows (next_created_at is called under it), the policy queries and the
    // writes, so checks and inserts see the same data.
    std::lock_guard lock(store.mutex);
    std::vector<std::vector<SqlValue>> rows;
    for (const auto& object : objects) {
        std::vector<SqlValue> row(table.columns.size());
        // A named column present in the object is converted; named but absent stays NULL unless
        // missing=default; unnamed takes its fill. With columns=name,created_at and body
        // {"name":"x"}, created_at stays NULL and the row fails 23502. A conversion error aborts
        // before anything is written.
        for (std::size_t i = 0; i < table.columns.size(); ++i) {
            const Column& column = table.columns[i];
            bool is_named = std::find(named.begin(), named.end(), &column) != named.end();
            auto it = object.find(std::string(column.name));
            if (is_named && it != object.end()) {
                auto value = from_json(column, *it);
                if (!value) return value.error();
                row[i] = std::move(*value);
                continue;
            }
            if (is_named && !missing_default) continue; // named but absent: NULL
            switch (column.fill) {
            case Fill::null: break;
            case Fill::random_uuid: row[i] = crypto::random_uuid(); break;
            case Fill::now: row[i] = store.next_created_at(); break;
            case Fill::caller: row[i] = caller.user_id; break;
            }
        }
        rows.push_back(std::move(row));
    }

    // Every row is checked before any is written, and the first failing row's error is returned.
    for (const auto& row : rows) {
        // Policies are checked before constraints, so that a refused row reveals nothing.
        const SqlValue& owner = row[table.index(table.find("user_id"))];
        // An explicit other user_id, or a null one, is refused with 42501, before the not-null
        // check could report it.
        bool allowed = std::holds_alternative<std::string>(owner) && std::get<std::string>(owner) == caller.user_id;
        // The device must be a row of `devices` owned by the caller; a null or foreign device_id
        // is refused.
        if (allowed && table.insert_policy == Policy::owner_of_device) {
            const SqlValue& device = row[table.index(table.find("device_id"))];
            allowed = false;
            if (auto* device_id = std::get_if<std::string>(&device)) {
                auto stmt = store.db.prepare("SELECT 1 FROM \"devices\" WHERE \"id\" = ?1 AND \"user_id\" = ?2");
                stmt.bind_text(1, *device_id).bind_text(2, caller.user_id);
                allowed = stmt.step();
            }
        }
        if (!allowed)
            return rest_error(403, "42501",
                              "new row violates row-level security policy for table \"" + std::string(table.name) + "\"");
        // Details for the constraint errors: every column in schema order, NULL printed as null.
        std::string failing = "Failing row contains (";
        for (std::size_t i = 0; i < table.columns.size(); ++i)
            failing += (i ? ", " : "") + row_text(table.columns[i], row[i]);
        failing += ").";
        for (std::size_t i = 0; i < table.columns.size(); ++i)
            if (table.columns[i].not_null && std::holds_alternative<std::monostate>(row[i]))
                return rest_error(400, "23502",
                                  "null value in column \"" + std::string(table.columns[i].name) + "\" of relation \"" +
                                      std::string(table.name) + "\" violates not-null constraint",
                                  failing);
        // For snapshots, a size of -1 answers 23514 naming snapshots_size_check.
        if (!table.check_name.empty()) {
            const SqlValue& size = row[table.index(table.find("size"))];
            if (auto* number = std::get_if<std::int64_t>(&size); number && *number < 0)
                return rest_error(400, "23514",
                                  "new row for relation \"" + std::string(table.name) + "\" violates check constraint \"" +
                                      std::string(table.check_name) + "\"",
                                  failing);
        }
    }

    {
        // An early return below leaves the transaction uncommitted.
        Transaction transaction(store.db);
        std::string marks;
        for (std::size_t i = 0; i < table.columns.size(); ++i) marks += i ? ", ?" : "?";
        for (const auto& row : rows) {
            auto stmt = store.db.prepare("INSERT INTO " + quoted(table.name) + " (" + column_list(table) + ") VALUES (" +
                                         marks + ")");
            for (std::size_t i = 0; i < row.size(); ++i) stmt.bind(static_cast<int>(i + 1), row[i]);
            // SQLite's message is matched by substring. The constraint names in the answer are
            // built from the table name, not read from the database.
            if (auto done = stmt.done(); !done) {
                if (done.error().message().find("UNIQUE") != std::string::npos)
                    return rest_error(409, "23505",
                                      "duplicate key value violates unique constraint \"" + std::string(table.name) + "_pkey\"");
                if (done.error().message().find("FOREIGN KEY") != std::string::npos)
                    return rest_error(409, "23503",
                                      "insert or update on table \"" + std::string(table.name) +
                                          "\" violates foreign key constraint \"" + std::string(table.name) + "_device_id_fkey\"");
                return rest_error(500, "XX000", done.error().message());
            }
        }
        if (auto committed = transaction.commit(); !committed) return rest_error(500, "XX000", committed.error().message());
    }

    // Without return=representation the answer is 201 with no body.
    if (!representation) {
        Reply reply{.status = 201};
        reply.headers.emplace_back("Content-Range", "*/*");
        return reply;
    }
    ordered_json out = ordered_json::array();
    // The rows as built here, defaults included, not read back from the database.
    for (const auto& row : rows) out.push_back(project(table, *selected, row));
    Reply reply = rows_reply(201, call, out);
    reply.headers.emplace_back("Content-Range", "*/*");
    return reply;
}

// expired gives PGRST303 and malformed gives PGRST301 with the JWT part count; anything else gives
// PGRST301 "No suitable key". WWW-Authenticate repeats the message.
Reply token_refusal(const Call& call, TokenState state)
{
    std::string message;
    std::string code = "PGRST301";
    if (state == TokenState::expired) {
        code = "PGRST303";
        message = "JWT expired";
    } else if (state == TokenState::malformed) {
        std::string authorization = call.header("Authorization");
        // The token is the text after the first space. Without a space, npos + 1 wraps to 0 and
        // the whole header counts: "a.b" gives "got 2".
        std::string token = authorization.substr(std::min(authorization.size(), authorization.find(' ') + 1));
        message = "Expected 3 parts in JWT; got " + std::to_string(std::count(token.begin(), token.end(), '.') + 1);
    } else {
        message = "No suitable key or wrong key type";
    }
    Reply reply = rest_error(401, code, message);
    reply.headers.emplace_back("WWW-Authenticate",
                               "Bearer error=\"invalid_token\", error_description=\"" + message + "\"");
    return reply;
}

} // namespace

Reply handle_rest(Store& store, const Call& call)
{
    Caller caller;
    {
        std::lock_guard lock(store.mutex);
        caller = identify(store, call);
    }
    // Refused before the table is looked up, so a bad token on an unknown table answers 401, not
    // 404.
    if (caller.state != TokenState::valid && caller.state != TokenState::anonymous)
        return token_refusal(call, caller.state);

    // segments[2] names the table. A longer path answers PGRST125, and a shorter one leaves the
    // name empty and answers PGRST205.
    std::string name = call.segments.size() >= 3 ? call.segments[2] : "";
    if (call.segments.size() > 3)
        return rest_error(404, "PGRST125", "Invalid path specified in request URL");
    const Table* table = find_table(name);
    if (!table)
        return rest_error(404, "PGRST205", "Could not find the table 'public." + name + "' in the schema cache");

    // Only the signed-in role holds privileges on the tables, and only to read and insert.
    bool anonymous = caller.state == TokenState::anonymous;
    const std::string& method = call.request.method;
    // Checked after the table lookup, so an anonymous caller still gets 404 for an unknown table.
    if (anonymous) return permission_denied(*table, true);
    if (method == "GET" || method == "HEAD") return select_rows(store, call, *table, caller);
    if (method == "POST") return insert_rows(store, call, *table, caller);
    // PATCH, DELETE and other methods answer 403 42501.
    return permission_denied(*table, false);
}

} // namespace ostrilo::devbackend

#include "platform/records/OwnJson.h"

namespace {

// Thrown from the parser's callback to stop at the first level too deep:
// the parser keeps no state that an exception would leave behind.
struct TooDeep {};

const char* const kTooDeep = "nests lists and objects more than 64 levels deep";
static_assert(kFsrJsonMaxDepth == 64, "the sentence above names the bound");

template <typename Input>
bool parseBounded(Input&& input, nlohmann::json& out, std::string& problem)
{
    // The callback sees every value with the number of lists and objects
    // around it; a list or object that would be one level too many ends
    // the parse before it is built.
    const nlohmann::json::parser_callback_t bound = [](int depth, nlohmann::json::parse_event_t event,
                                                       nlohmann::json&) {
        if ((event == nlohmann::json::parse_event_t::object_start ||
             event == nlohmann::json::parse_event_t::array_start) &&
            depth >= kFsrJsonMaxDepth)
            throw TooDeep();
        return true;
    };
    try {
        out = nlohmann::json::parse(std::forward<Input>(input), bound, false);
    } catch (const TooDeep&) {
        out = nlohmann::json(nlohmann::json::value_t::discarded);
        problem = kTooDeep;
        return false;
    }
    if (out.is_discarded()) {
        problem = "is not valid JSON";
        return false;
    }
    return true;
}

}  // namespace

bool FsrParseOwnJson(std::string_view text, nlohmann::json& out, std::string& problem)
{
    return parseBounded(text, out, problem);
}

bool FsrParseOwnJson(std::istream& in, nlohmann::json& out, std::string& problem)
{
    return parseBounded(in, out, problem);
}

std::string FsrDescribeJson(const nlohmann::json& v)
{
    if (v.is_primitive()) {
        std::string shown = v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
        if (shown.size() <= 40)
            return shown;
    }
    return std::string(v.is_array() || v.is_object() ? "an " : "a ") + v.type_name();
}

std::string FsrJsonFieldProblem(const std::string& field, const nlohmann::json& v, const std::string& wanted)
{
    return "field \"" + field + "\" is " + FsrDescribeJson(v) + ", not " + wanted;
}

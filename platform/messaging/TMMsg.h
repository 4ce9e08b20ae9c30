#pragma once
// The mapping message of sync restores and its XML text.
//
// A `TMMsg::MapFilePath` carries one source path and one destination path.
// Its text form, as the job's "SYNCOPTION_PATHS" list holds it, is one XML
// element with the two paths as attributes:
//
//     <MapFilePath sourcePath="/data/a" destinationPath="/restore/a"/>
//
// Attribute values use the five XML entities (&amp; &lt; &gt; &quot; &apos;)
// and numeric character references (&#10; &#x5c;); a text may hold nothing
// but this element, white space around it and an optional XML declaration.
// Anything else, an attribute given twice, a missing path, an unknown
// attribute or a NUL in a path (raw or as "&#0;") fails the decoding.
#include <string>

namespace TMMsg {

class MapFilePath {
public:
    MapFilePath() = default;
    MapFilePath(const std::string& source, const std::string& destination)
        : m_source(source), m_destination(destination)
    {
    }

    const std::string& sourcePath() const { return m_source; }
    const std::string& destinationPath() const { return m_destination; }

    // The XML text of this message.
    std::string toXml() const;
    // 0 with both paths set, -1 (message unchanged) for a text of another shape.
    int fromXml(const std::string& text);

private:
    std::string m_source;
    std::string m_destination;
};

}  // namespace TMMsg

// The decoder the set-up asks for the messages of its list.
class XMLDecoder {
public:
    // 0: ready.
    int initialize() { return 0; }
    // 0 when the text is a mapping message.
    int unSerialize(TMMsg::MapFilePath& message, const std::string& text, void* = nullptr)
    {
        return message.fromXml(text);
    }
};

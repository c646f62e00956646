// Every relative link of the project's Markdown files leads somewhere: the file or folder it
// names stands inside the tree, and its #anchor is a heading of the Markdown file it points
// into, as GitHub makes a heading's anchor.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <filesystem>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "testing/scratch_files.h"

namespace zk {
namespace {

namespace fs = std::filesystem;

// GitHub's anchor of a heading: lower case, blanks as "-", every other ASCII character but
// "-" and "_" dropped; the bytes of other characters stay.
std::string anchor_of(std::string_view heading) {
    std::string anchor;
    for (const char c : heading) {
        const auto byte = static_cast<unsigned char>(c);
        if (byte >= 0x80 || std::isalnum(byte) || c == '-' || c == '_')
            anchor += static_cast<char>(std::tolower(byte));
        else if (c == ' ')
            anchor += '-';
    }
    return anchor;
}

bool is_fence(std::string_view line) {
    const auto text = line.substr(std::min(line.find_first_not_of(' '), line.size()));
    return text.starts_with("```") || text.starts_with("~~~");
}

// The text less its code blocks (fenced, or indented by four), the line breaks kept so that
// a place still tells its line.
std::string without_code_blocks(std::string_view text) {
    std::string kept;
    bool fenced = false;
    for (std::size_t at = 0; at < text.size();) {
        const std::size_t end = std::min(text.find('\n', at), text.size());
        const std::string_view line = text.substr(at, end - at);
        const bool fence = is_fence(line);
        if (!fenced && !fence && !line.starts_with("    ") && !line.starts_with('\t'))
            kept += line;
        kept += '\n';
        fenced = fenced != fence;
        at = end + 1;
    }
    return kept;
}

// The text with its code spans blanked out: a span runs from a row of backticks to the next
// row of as many, within its paragraph.
std::string without_code_spans(std::string text) {
    std::size_t paragraph_end = 0;
    for (std::size_t at = 0; at < text.size(); ++at) {
        if (at >= paragraph_end)
            paragraph_end = std::min(text.find("\n\n", at), text.size());
        if (text[at] != '`')
            continue;
        const std::size_t run = std::min(text.find_first_not_of('`', at), text.size()) - at;
        std::size_t close = at + run;
        while ((close = text.find('`', close)) < paragraph_end &&
               std::min(text.find_first_not_of('`', close), text.size()) - close != run)
            close = text.find_first_not_of('`', close);
        if (close >= paragraph_end) {
            at += run - 1;
            continue;
        }
        for (std::size_t blank = at; blank < close + run; ++blank)
            if (text[blank] != '\n')
                text[blank] = ' ';
        at = close + run - 1;
    }
    return text;
}

// The anchors of a Markdown text's headings; a repeated heading gets "-1", "-2" and so on.
std::set<std::string> anchors_of(std::string_view text) {
    static const std::regex heading(R"(#{1,6} +(.*?)(?: +#+)? *)");
    std::set<std::string> anchors;
    std::map<std::string, int> seen;
    std::istringstream lines(without_code_blocks(text));
    std::smatch match;
    for (std::string line; std::getline(lines, line);) {
        if (!std::regex_match(line, match, heading))
            continue;
        const std::string anchor = anchor_of(match[1].str());
        const int repeat = seen[anchor]++;
        anchors.insert(repeat == 0 ? anchor : anchor + "-" + std::to_string(repeat));
    }
    return anchors;
}

struct Link {
    int line;
    std::string target;
};

// The links and images of a Markdown text, [text](target), outside code.
std::vector<Link> links_of(std::string_view text) {
    static const std::regex link(R"(\]\(([^()\s]*)(?:\s+"[^"]*")?\))");
    std::vector<Link> links;
    const std::string prose = without_code_spans(without_code_blocks(text));
    for (std::sregex_iterator it(prose.begin(), prose.end(), link), end; it != end; ++it) {
        const auto before = prose.begin() + it->position();
        links.push_back(
            {1 + static_cast<int>(std::count(prose.begin(), before, '\n')), (*it)[1].str()});
    }
    return links;
}

// The broken links of one Markdown file of the tree under root, as "file:line: target: why".
std::vector<std::string> broken_links(const fs::path& root, const fs::path& file) {
    std::vector<std::string> broken;
    for (const Link& link : links_of(file_bytes(file))) {
        if (link.target.find("://") != std::string::npos || link.target.starts_with("mailto:"))
            continue;
        const std::size_t hash = link.target.find('#');
        const std::string path = link.target.substr(0, hash);
        const fs::path target =
            path.empty() ? file : (file.parent_path() / path).lexically_normal();
        auto report = [&](std::string_view why) {
            broken.push_back(file.lexically_relative(root).string() + ":" +
                             std::to_string(link.line) + ": " + link.target + ": " +
                             std::string(why));
        };
        const fs::path inside = target.lexically_relative(root);
        if (inside.empty() || *inside.begin() == "..")
            report("leads out of the tree");
        else if (!fs::exists(target))
            report("no such file");
        else if (hash != std::string::npos && target.extension() == ".md" &&
                 !anchors_of(file_bytes(target)).contains(link.target.substr(hash + 1)))
            report("no such heading");
    }
    return broken;
}

// The project's Markdown files: every *.md but those of the build folders, the packaging's
// staging folders and git's.
std::vector<fs::path> markdown_files(const fs::path& root) {
    std::vector<fs::path> files;
    for (auto it = fs::recursive_directory_iterator(root); it != fs::recursive_directory_iterator();
         ++it) {
        const std::string name = it->path().filename().string();
        if (it->is_directory() &&
            (name == ".git" || name == "debian" || name == "demo" ||
             (it.depth() == 0 && (name.starts_with("build") || name.starts_with("obj-"))))) {
            it.disable_recursion_pending();
            continue;
        }
        if (it->is_regular_file() && it->path().extension() == ".md")
            files.push_back(it->path());
    }
    return files;
}

TEST(DocLinks, EveryRelativeLinkOfTheProjectsMarkdownResolves) {
    const fs::path root = fs::path(ZK_SOURCE_DIR).lexically_normal();
    const std::vector<fs::path> files = markdown_files(root);
    ASSERT_NE(std::find(files.begin(), files.end(), root / "README.md"), files.end());
    for (const fs::path& file : files)
        for (const std::string& broken : broken_links(root, file))
            ADD_FAILURE() << broken;
}

struct LinkCase {
    std::string name;
    std::string text;                 // of a.md, beside b.md ("## There") and the folder sub/
    std::vector<std::string> broken;  // the targets found broken
};

void PrintTo(const LinkCase& c, std::ostream* os) {
    *os << c.name;
}

class DocLinksOf : public ::testing::TestWithParam<LinkCase> {};

TEST_P(DocLinksOf, FindsWhatIsBroken) {
    const ScratchDirectory scratch("doc_links");
    const fs::path root = scratch.path();
    fs::create_directory(root / "sub");
    write_file(root / "b.md", "# B\n\n## There\n");
    write_file(root / "a.md", GetParam().text);
    std::vector<std::string> found;
    for (const std::string& broken : broken_links(root, root / "a.md")) {
        const std::size_t from = broken.find(": ") + 2;
        found.push_back(broken.substr(from, broken.find(": ", from) - from));
    }
    EXPECT_EQ(found, GetParam().broken);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DocLinksOf,
    ::testing::Values(
        LinkCase{"FilesAndFolders",
                 "[b](b.md), [s](sub/), ![i](sub/none.png), [x](x.md)\n",
                 {"sub/none.png", "x.md"}},
        LinkCase{
            "AnchorsOfOtherFiles", "[t](b.md#there) [g](b.md#gone) [c](./b.md#b)\n", {"b.md#gone"}},
        LinkCase{"AnchorsAsGitHubMakesThem",
                 "# Why, and `how`?\n## Twice\n## Twice\n"
                 "[w](#why-and-how) [t](#twice-1) [n](#twice-2) [c](#why-and-how-)\n",
                 {"#twice-2", "#why-and-how-"}},
        LinkCase{"OutOfTheTree", "[up](../a.md) [ok](sub/../b.md)\n", {"../a.md"}},
        LinkCase{"CodeIsNoLink",
                 "```\n[a](x.md)\n```\n\n    [b](x.md)\n\n`[c](x.md)` and ``[d](x.md)``,\n"
                 "`a span\nover lines [e](x.md)` but [f](y.md)\n",
                 {"y.md"}},
        LinkCase{"LinksOverLinesAndTheWeb",
                 "[a link\nover lines](z.md) [web](https://example.org/x.md) [m](mailto:a@b)\n",
                 {"z.md"}}),
    [](const ::testing::TestParamInfo<LinkCase>& info) { return info.param.name; });

}  // namespace
}  // namespace zk

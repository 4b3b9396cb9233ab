/*
 * Checks that Node groups its children by key, that Tree interns keys, and that Tree keeps the
 * texts it stores readable. mapOf turns a node's children into key/texts pairs by running a fresh
 * Grouper over the node and reading back only the entries that this Group call added. Keys are
 * compared by identity, so interning must return the same Key object for the same full text.
 */
#include "converter/struct.h"

#include <gtest/gtest.h>

#include <string>
#include <utility>
#include <vector>

namespace converter {
namespace {

// The map a node's children form: each key with the texts of its nodes.
using Map = std::vector<std::pair<std::string, std::vector<std::string>>>;

// A node that is not complex has no children to group, so the map stays empty without calling
// Group.
Map mapOf(const Node& n) {
    Grouper g;
    Map out;
    if (!n.IsComplex()) return out;
    // Mark.entries is the index of the first entry Group added, so the loop reads this node's
    // entries alone.
    const Grouper::Mark m = g.Group(n);
    for (std::size_t e = m.entries; e < g.entries().size(); ++e) {
        const Grouper::Entry& entry = g.entries()[e];
        std::vector<std::string> texts;
        for (const Node* c : g.nodesOf(entry)) texts.emplace_back(c->Data.view());
        out.emplace_back(std::string(entry.key->text), std::move(texts));
    }
    return out;
}

TEST(Node, FreshNodeIsEmptyAndNotComplex) {
    Tree t;
    Node& n = t.NewNode();
    EXPECT_TRUE(n.Children.empty());
    EXPECT_TRUE(n.Data.empty());
    EXPECT_FALSE(n.IsComplex());
    n.Data = t.NewText("x");
    EXPECT_FALSE(n.IsComplex()) << "text alone does not make a node complex";
}

// Keys are case-sensitive, so B is its own group. Groups come out in the order of each key's first
// use (b, c, B), and each group keeps its nodes in the order they were added.
TEST(Node, AddChildGroupsByKeyInOrderAdded) {
    Tree t;
    Node& n = t.NewNode();
    auto child = [&](const char* text) -> Node& {
        Node& c = t.NewNode();
        c.Data = t.NewText(text);
        return c;
    };
    n.AddChild(t.Intern("", "b"), child("1"));
    EXPECT_TRUE(n.IsComplex());
    EXPECT_EQ(mapOf(n), (Map{{"b", {"1"}}}));
    n.AddChild(t.Intern("", "c"), child("2"));
    n.AddChild(t.Intern("", "b"), child("3"));
    n.AddChild(t.Intern("", "B"), child("4"));
    n.AddChild(t.Intern("", "c"), child("2"));  // equal content is still a node of its own
    EXPECT_EQ(mapOf(n), (Map{{"b", {"1", "3"}}, {"c", {"2", "2"}}, {"B", {"4"}}}));
}

// A key is its full text, so prefix - with name id and an empty prefix with -id give the same Key.
// ID differs only in case and makes the second of the two keys.
TEST(Tree, InternsKeysOncePerPrefixAndName) {
    Tree t;
    const Key& a = t.Intern("-", "id");
    EXPECT_EQ(&a, &t.Intern("-", "id"));
    EXPECT_EQ(a.text, "-id");
    EXPECT_EQ(&a, &t.Intern("", "-id")) << "a key is its whole text";
    EXPECT_NE(&a, &t.Intern("-", "ID"));
    EXPECT_EQ(t.KeyCount(), 2u);
}

TEST(Tree, ManyDistinctKeysKeepFirstEnteredOrder) {
    Tree t;
    Node& n = t.NewNode();
    constexpr int kKeys = 100000;
    // Each key twice, the second round in reverse, so grouping has to move nodes.
    for (int round = 0; round < 2; ++round)
        for (int i = 0; i < kKeys; ++i) {
            // The second round runs k from 99999 down to 0. Each key's second node therefore
            // arrives in the opposite order, yet the map must list k0 to k99999 with texts 0 then
            // 1.
            const int k = round == 0 ? i : kKeys - 1 - i;
            Node& c = t.NewNode();
            c.Data = t.NewText(std::to_string(round));
            n.AddChild(t.Intern("", "k" + std::to_string(k)), c);
        }
    const Map m = mapOf(n);
    ASSERT_EQ(m.size(), std::size_t{kKeys});
    for (int i = 0; i < kKeys; ++i) {
        ASSERT_EQ(m[i].first, "k" + std::to_string(i));
        ASSERT_EQ(m[i].second, (std::vector<std::string>{"0", "1"}));
    }
}

TEST(Tree, LargeTextsAndManyBlocks) {
    Tree t;
    const std::string big(5 << 20, 'x');  // larger than one commit step
    const TextRef a = t.NewText(big);
    std::vector<TextRef> small;
    // The 200,000 small texts must still read back after the 5 MiB one, so storing more text may
    // not move or overwrite earlier texts.
    for (int i = 0; i < 200000; ++i) small.push_back(t.NewText(std::to_string(i)));
    EXPECT_EQ(a.view(), big);
    for (int i = 0; i < 200000; ++i) ASSERT_EQ(small[i].view(), std::to_string(i));
}

}  // namespace
}  // namespace converter

#include "fs/server/db/rb_tree.h"

#include <new>

#include "fs/common/base/assert.h"

namespace vesk::fs {

struct RBNode {
  RBNode* child[2] = {};  // By Side, so that each case and its mirror image are written once.
  RBNode* parent = nullptr;
  bool red = true;
  StringRef key;
  void* value = nullptr;
};

namespace {

using RBType = RBTree::RBType;

enum Side { kLeft, kRight };

Side Other(Side side) { return side == kLeft ? kRight : kLeft; }
Side SideOf(const RBNode* node) { return node->parent->child[kLeft] == node ? kLeft : kRight; }
bool IsRed(const RBNode* node) { return node != nullptr && node->red; }
void* ValueOf(const RBNode* node) { return node != nullptr ? node->value : nullptr; }

// The last node on `side` of the subtree at `node`.
RBNode* Outermost(RBNode* node, Side side) {
  while (node != nullptr && node->child[side] != nullptr) node = node->child[side];
  return node;
}

// The node next to `node`, in key order, on `side`.
RBNode* Neighbour(RBNode* node, Side side) {
  if (node->child[side] != nullptr) return Outermost(node->child[side], Other(side));
  while (node->parent != nullptr && SideOf(node) == side) node = node->parent;
  return node->parent;
}

// The node of `key`, or else the nearest one on `side` of it.
RBNode* Nearest(const RBType& head, StringRef key, Side side) {
  RBNode* candidate = nullptr;
  for (RBNode* node = head.rbh_root; node != nullptr;) {
    const auto order = key <=> node->key;
    if (std::is_eq(order)) return node;
    const Side turn = std::is_lt(order) ? kLeft : kRight;
    if (turn != side) candidate = node;
    node = node->child[turn];
  }
  return candidate;
}

RBNode* Find(const RBType& head, StringRef key) {
  RBNode* node = Nearest(head, key, kRight);
  return node != nullptr && node->key == key ? node : nullptr;
}

void* GetNearest(const RBType& head, StringRef* key, Side side) {
  const RBNode* node = Nearest(head, *key, side);
  if (node != nullptr) *key = node->key;
  return ValueOf(node);
}

void Adopt(RBNode* parent, Side side, RBNode* child) {
  parent->child[side] = child;
  if (child != nullptr) child->parent = parent;
}

// Hangs `heir`, which may be null, where `node` hangs.
void Replace(RBType& head, const RBNode* node, RBNode* heir) {
  (node->parent != nullptr ? node->parent->child[SideOf(node)] : head.rbh_root) = heir;
  if (heir != nullptr) heir->parent = node->parent;
}

// Moves `node` down to `side`; its other child takes its place.
void Rotate(RBType& head, RBNode* node, Side side) {
  RBNode* riser = node->child[Other(side)];
  Adopt(node, Other(side), riser->child[side]);
  Replace(head, node, riser);
  Adopt(riser, side, node);
}

// Restores the rule that a red node has no red child, after the red `node` was linked.
void RepairAfterInsert(RBType& head, RBNode* node) {
  while (IsRed(node->parent)) {
    RBNode* parent = node->parent;
    RBNode* grandparent = parent->parent;
    const Side side = SideOf(parent);
    grandparent->red = true;
    if (RBNode* uncle = grandparent->child[Other(side)]; IsRed(uncle)) {
      parent->red = uncle->red = false;
      node = grandparent;
      continue;
    }
    if (SideOf(node) != side) Rotate(head, parent, side);
    grandparent->child[side]->red = false;
    Rotate(head, grandparent, Other(side));
    break;
  }
  head.rbh_root->red = false;
}

// Restores equal black heights when the subtree `node` of `parent` is one short. It may be empty.
void RepairAfterRemove(RBType& head, RBNode* parent, RBNode* node) {
  while (parent != nullptr && !IsRed(node)) {
    const Side side = parent->child[kLeft] == node ? kLeft : kRight;
    const Side far = Other(side);
    if (parent->child[far]->red) {
      parent->child[far]->red = false;
      parent->red = true;
      Rotate(head, parent, side);
    }
    RBNode* sibling = parent->child[far];
    if (!IsRed(sibling->child[kLeft]) && !IsRed(sibling->child[kRight])) {
      sibling->red = true;
      node = parent;
      parent = node->parent;
      continue;
    }
    if (!IsRed(sibling->child[far])) {
      Rotate(head, sibling, far);
      sibling = parent->child[far];
    }
    sibling->red = parent->red;
    parent->red = sibling->child[far]->red = false;
    Rotate(head, parent, side);
    return;
  }
  if (node != nullptr) node->red = false;
}

// Nodes are relinked, never copied, so that iterators and keys handed out stay good.
void Unlink(RBType& head, RBNode* node) {
  const bool inner = node->child[kLeft] != nullptr && node->child[kRight] != nullptr;
  RBNode* spliced = inner ? Neighbour(node, kRight) : node;
  RBNode* orphan = spliced->child[spliced->child[kLeft] != nullptr ? kLeft : kRight];
  RBNode* parent = spliced->parent == node ? spliced : spliced->parent;
  const bool lostBlack = !spliced->red;
  Replace(head, spliced, orphan);
  if (inner) {
    Replace(head, node, spliced);
    Adopt(spliced, kLeft, node->child[kLeft]);
    Adopt(spliced, kRight, node->child[kRight]);
    spliced->red = node->red;
  }
  if (lostBlack) RepairAfterRemove(head, parent, orphan);
}

}  // namespace

RBTree::~RBTree() {
  if (arena_ == nullptr) FreeSubtree(head_.rbh_root);
}

size_t RBTree::Nodesize() { return sizeof(RBNode); }

void* RBTree::Get(StringRef key) const { return ValueOf(Find(head_, key)); }
void* RBTree::NGet(StringRef* key) const { return GetNearest(head_, key, kRight); }
void* RBTree::PGet(StringRef* key) const { return GetNearest(head_, key, kLeft); }
void** RBTree::GetOrInsert(StringRef key) { return &FindOrInsert(key, nullptr)->value; }
void RBTree::Put(StringRef key, void* value) { FindOrInsert(key, value); }

StringRef RBTree::Min() const {
  const RBNode* node = Outermost(head_.rbh_root, kLeft);
  return node != nullptr ? node->key : StringRef();
}

void RBTree::Remove(StringRef key) {
  RBNode* node = Find(head_, key);
  if (node == nullptr) return;
  Unlink(head_, node);
  if (arena_ == nullptr) FreeRBNode(node);
}

RBNode* RBTree::FindOrInsert(StringRef key, void* valueIfNew) {
  RBNode* parent = nullptr;
  RBNode** link = &head_.rbh_root;
  while (*link != nullptr) {
    parent = *link;
    const auto order = key <=> parent->key;
    if (std::is_eq(order)) return parent;
    link = &parent->child[std::is_lt(order) ? kLeft : kRight];
  }
  RBNode* node = *link = AllocateRBNode(key, valueIfNew);
  node->parent = parent;
  RepairAfterInsert(head_, node);
  return node;
}

RBNode* RBTree::AllocateRBNode(StringRef key, void* value) {
  RBNode* node =
      arena_ != nullptr ? new (arena_->AllocateAligned(sizeof(RBNode))) RBNode : new RBNode;
  try {
    node->key.CopyMem(key, arena_);
  } catch (const std::bad_alloc&) {
    // Not yet linked, so the tree is as it was; an arena's node is only wasted.
    if (arena_ == nullptr) delete node;
    throw;
  }
  node->value = value;
  memUsage += Nodesize() + key.size();
  return node;
}

void RBTree::FreeRBNode(RBNode* node) {
  memUsage -= Nodesize() + node->key.size();
  delete[] node->key.data();
  delete node;
}

void RBTree::FreeSubtree(RBNode* node) {
  if (node == nullptr) return;
  FreeSubtree(node->child[kLeft]);
  FreeSubtree(node->child[kRight]);
  FreeRBNode(node);
}

void RBTree::RBTreeIterator::TreeAssign(const RBTree* tree) {
  head_ = static_cast<const RBType*>(tree->Head());
  treenode_ = nullptr;
}

void RBTree::RBTreeIterator::Seek(StringRef key) { treenode_ = Find(*head_, key); }
void RBTree::RBTreeIterator::NSeek(StringRef key) { treenode_ = Nearest(*head_, key, kRight); }
void RBTree::RBTreeIterator::MinSeek() { treenode_ = Outermost(head_->rbh_root, kLeft); }
void RBTree::RBTreeIterator::MaxSeek() { treenode_ = Outermost(head_->rbh_root, kRight); }

void* RBTree::RBTreeIterator::Next() {
  VESK_ASSERT(IsValid());
  treenode_ = Neighbour(treenode_, kRight);
  return ValueOf(treenode_);
}

void* RBTree::RBTreeIterator::Prev() {
  VESK_ASSERT(IsValid());
  treenode_ = Neighbour(treenode_, kLeft);
  return ValueOf(treenode_);
}

const StringRef& RBTree::RBTreeIterator::Key() const {
  VESK_ASSERT(IsValid());
  return treenode_->key;
}

void* RBTree::RBTreeIterator::Value() const {
  VESK_ASSERT(IsValid());
  return treenode_->value;
}

}  // namespace vesk::fs

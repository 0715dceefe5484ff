// Red-black tree with one black sentinel standing for every empty child.
#include "base/memory/tree.h"

#include "base/memory/basecheck.h"
#include "base/memory/lockguard.h"
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "base/memory/typedalloc.h"

namespace {

enum Colour : int { kRed = 0, kBlack = 1 };

// Every absent child and the root's parent point at the tree's nil sentinel, not at null.
struct Node {
  int colour;
  Node* left;
  Node* right;
  Node* parent;
  void* item;
};

// Default order when Create gets no compare: by address, so only the same pointer compares equal.
int CompareAddresses(void*, const void* a, const void* b) {
  auto x = reinterpret_cast<uintptr_t>(a), y = reinterpret_cast<uintptr_t>(b);
  return x < y ? -1 : x > y ? 1 : 0;
}
void NoOp(void*, void*) {}

}  // namespace

struct Tree {
  void* arg;
  Tree_CompareFn compare;
  Tree_AddFn add;
  Tree_DeleteFn del;
  Tree_PrintFn print;
  // Bumped by every put, replace and remove.
  unsigned mods;
  std::size_t size;
  Node* root;
  bool has_tag;
  char tag[kTypedMemTagSize];
  // Set while callbacks or a walk run (through LockGuard) and during Destroy. Put and Remove then
  // fail with EBUSY.
  bool locked;
  // The sentinel is embedded in the tree, so each tree has its own. It is black, and its links
  // point at itself.
  Node nil;

  const char* Tag() const { return has_tag ? tag : nullptr; }
};

namespace {

// x must be a real node. The function follows left links down to the smallest item of x's subtree.
Node* Minimum(Tree* t, Node* x) {
  while (x->left != &t->nil) x = x->left;
  return x;
}
Node* Maximum(Tree* t, Node* x) {
  while (x->right != &t->nil) x = x->right;
  return x;
}
// Without a right subtree, it climbs until it arrives from a left child. After the largest node it
// returns &t->nil, which the loops use as their end.
Node* Successor(Tree* t, Node* x) {
  if (x->right != &t->nil) return Minimum(t, x->right);
  Node* y = x->parent;
  while (y != &t->nil && x == y->right) {
    x = y;
    y = y->parent;
  }
  return y;
}

// Example: x has right child y. y's left subtree becomes x's right, y takes x's place under x's
// parent (or as root), and x becomes y's left child. The in-order sequence is unchanged.
void RotateLeft(Tree* t, Node* x) {
  Node* y = x->right;
  x->right = y->left;
  if (y->left != &t->nil) y->left->parent = x;
  y->parent = x->parent;
  if (x->parent == &t->nil)
    t->root = y;
  else if (x == x->parent->left)
    x->parent->left = y;
  else
    x->parent->right = y;
  y->left = x;
  x->parent = y;
}

// Mirror of RotateLeft: x's left child y rises into x's place, and y's right subtree becomes x's
// left.
void RotateRight(Tree* t, Node* x) {
  Node* y = x->left;
  x->left = y->right;
  if (y->right != &t->nil) y->right->parent = x;
  y->parent = x->parent;
  if (x->parent == &t->nil)
    t->root = y;
  else if (x == x->parent->right)
    x->parent->right = y;
  else
    x->parent->left = y;
  y->right = x;
  x->parent = y;
}

void InsertFixup(Tree* t, Node* z) {
  // z is red, and the loop runs while its parent is red too. The root is kept black, so a red
  // parent is never the root and gp is a real node.
  while (z->parent->colour == kRed) {
    Node* gp = z->parent->parent;
    if (z->parent == gp->left) {
      Node* uncle = gp->right;
      // Red uncle: parent and uncle turn black and the grandparent red. The check then repeats two
      // levels up, since gp's own parent may be red.
      if (uncle->colour == kRed) {
        z->parent->colour = kBlack;
        uncle->colour = kBlack;
        gp->colour = kRed;
        z = gp;
      } else {
        // Black uncle with z as an inner child: z is rotated to the outer position first, so that
        // one rotation at the grandparent finishes the job.
        if (z == z->parent->right) {
          z = z->parent;
          RotateLeft(t, z);
        }
        // After this recolour and rotation, z's parent is black, which ends the loop.
        z->parent->colour = kBlack;
        z->parent->parent->colour = kRed;
        RotateRight(t, z->parent->parent);
      }
    } else {
      Node* uncle = gp->left;
      if (uncle->colour == kRed) {
        z->parent->colour = kBlack;
        uncle->colour = kBlack;
        gp->colour = kRed;
        z = gp;
      } else {
        if (z == z->parent->left) {
          z = z->parent;
          RotateRight(t, z);
        }
        z->parent->colour = kBlack;
        z->parent->parent->colour = kRed;
        RotateLeft(t, z->parent->parent);
      }
    }
  }
  // Red-uncle steps can turn the root red. Making it black adds one black to every path equally.
  t->root->colour = kBlack;
}

void RemoveFixup(Tree* t, Node* x) {
  // x carries an extra black left by the unlinked node. The loop stops at the root or at a red
  // node, which the last line turns black.
  while (x != t->root && x->colour == kBlack) {
    if (x == x->parent->left) {
      Node* w = x->parent->right;
      // Red sibling: a rotation gives x a black sibling, which the cases below assume.
      if (w->colour == kRed) {
        w->colour = kBlack;
        x->parent->colour = kRed;
        RotateLeft(t, x->parent);
        w = x->parent->right;
      }
      // Both nephews are black: the sibling turns red and the extra black moves up to the parent.
      if (w->left->colour == kBlack && w->right->colour == kBlack) {
        w->colour = kRed;
        x = x->parent;
      } else {
        // Far nephew black: a rotation at the sibling makes the red near nephew the new sibling,
        // with a red far child.
        if (w->right->colour == kBlack) {
          w->left->colour = kBlack;
          w->colour = kRed;
          RotateRight(t, w);
          w = x->parent->right;
        }
        // Far nephew red: the rotation at the parent absorbs the extra black. Setting x to the
        // root ends the loop.
        w->colour = x->parent->colour;
        x->parent->colour = kBlack;
        w->right->colour = kBlack;
        RotateLeft(t, x->parent);
        x = t->root;
      }
    } else {
      Node* w = x->parent->left;
      if (w->colour == kRed) {
        w->colour = kBlack;
        x->parent->colour = kRed;
        RotateRight(t, x->parent);
        w = x->parent->left;
      }
      if (w->right->colour == kBlack && w->left->colour == kBlack) {
        w->colour = kRed;
        x = x->parent;
      } else {
        if (w->left->colour == kBlack) {
          w->right->colour = kBlack;
          w->colour = kRed;
          RotateLeft(t, w);
          w = x->parent->left;
        }
        w->colour = x->parent->colour;
        x->parent->colour = kBlack;
        w->left->colour = kBlack;
        RotateRight(t, x->parent);
        x = t->root;
      }
    }
  }
  x->colour = kBlack;
}

// Returns null rather than the sentinel on a miss. The tree is locked while the compare callback
// runs.
Node* Find(Tree* t, const void* key) {
  LockGuard lock(t);
  Node* x = t->root;
  while (x != &t->nil) {
    int c = t->compare(t->arg, key, x->item);
    if (c == 0) return x;
    x = c < 0 ? x->left : x->right;
  }
  return nullptr;
}

int PutNode(Tree* t, void* item, Node* node) {
  if (item == nullptr) {
    errno = EINVAL;
    return -1;
  }
  if (t->locked) {
    errno = EBUSY;
    return -1;
  }
  // The lock is held for the whole put, including the add and delete callbacks, so they cannot
  // change the tree.
  LockGuard lock(t);
  Node* parent = &t->nil;
  Node* x = t->root;
  int c = 0;
  while (x != &t->nil) {
    // c keeps the last comparison. Below, it decides whether the new node becomes the parent's
    // left or right child.
    c = t->compare(t->arg, item, x->item);
    if (c == 0) {
      void* old = x->item;
      x->item = item;
      t->mods++;
      // Replace path: the item is swapped into the existing node, so a node supplied by the caller
      // is not needed and is freed under the tree's tag.
      if (node != nullptr) TypedMem_Free(t->Tag(), node);
      t->del(t->arg, old);
      t->add(t->arg, item);
      return 1;
    }
    parent = x;
    x = c < 0 ? x->left : x->right;
  }
  if (node == nullptr) {
    // On failure, errno comes from typed memory and the tree is unchanged.
    node = static_cast<Node*>(TypedMem_Realloc(t->Tag(), nullptr, sizeof(Node)));
    if (node == nullptr) return -1;
  }
  // New nodes are red with sentinel children, so black heights stay the same and only a red-red
  // pair can need fixing.
  node->colour = kRed;
  node->left = node->right = &t->nil;
  node->parent = parent;
  node->item = item;
  if (parent == &t->nil)
    t->root = node;
  else if (c < 0)
    parent->left = node;
  else
    parent->right = node;
  InsertFixup(t, node);
  t->size++;
  t->mods++;
  t->add(t->arg, item);
  return 0;
}

void PrintNode(Tree* t, FILE* out, Node* x, int depth, const char* side) {
  // Indents depth*2 blanks by printing an empty string at that width; depth 2 gives 4 blanks.
  fprintf(out, "%*s%s: ", depth * 2, "", side);
  if (x == &t->nil) {
    fputs("NIL\n", out);
    return;
  }
  if (t->print != nullptr) {
    char text[256];
    // Pre-terminated, so a callback that writes nothing prints empty text. The last byte is forced
    // to zero afterwards.
    text[0] = '\0';
    t->print(t->arg, x->item, text, sizeof text);
    text[sizeof text - 1] = '\0';
    fputs(text, out);
  } else {
    fprintf(out, "%p", x->item);
  }
  fprintf(out, " %s\n", x->colour == kRed ? "RED" : "BLACK");
  // The recursion goes as deep as the tree's height.
  PrintNode(t, out, x->left, depth + 1, "LEFT");
  PrintNode(t, out, x->right, depth + 1, "RIGHT");
}

}  // namespace

Tree* Tree_Create(void* arg, const char* tag, Tree_CompareFn compare, Tree_AddFn add, Tree_DeleteFn del,
                  Tree_PrintFn print) {
  Tree* t = static_cast<Tree*>(TypedMem_Calloc(tag, 1, sizeof(Tree)));
  if (t == nullptr) return nullptr;
  t->arg = arg;
  t->compare = compare != nullptr ? compare : CompareAddresses;
  t->add = add != nullptr ? add : NoOp;
  t->del = del != nullptr ? del : NoOp;
  t->print = print;
  if (tag != nullptr) {
    t->has_tag = true;
    // The calloc above zeroed the tag, so copying at most 23 characters leaves it terminated.
    strncpy(t->tag, tag, sizeof t->tag - 1);
  }
  t->nil.colour = kBlack;
  // The sentinel's links point at itself and root starts at it, so an empty tree needs no null
  // checks.
  t->nil.left = t->nil.right = t->nil.parent = &t->nil;
  t->root = &t->nil;
  return t;
}

void Tree_Destroy(Tree** tree) {
  if (tree == nullptr || *tree == nullptr) return;
  Tree* t = *tree;
  BASE_ASSERT(!t->locked, "!g->locked");
  // Locked for good, so a delete callback cannot put or remove.
  t->locked = true;
  // Post-order without recursion: detach each leaf from its parent.
  Node* x = t->root;
  // Descends left first, then right, and frees a node only once both its children are gone.
  // Clearing the parent's link to the freed node lets the walk climb back through parent pointers
  // without a stack. Freeing the root sets x to the sentinel and ends the loop.
  while (x != &t->nil) {
    if (x->left != &t->nil) {
      x = x->left;
    } else if (x->right != &t->nil) {
      x = x->right;
    } else {
      Node* parent = x->parent;
      if (parent != &t->nil) {
        if (parent->left == x)
          parent->left = &t->nil;
        else
          parent->right = &t->nil;
      }
      t->del(t->arg, x->item);
      TypedMem_Free(t->Tag(), x);
      x = parent;
    }
  }
  char tag[kTypedMemTagSize];
  // The tag text lives inside the tree block about to be freed, so a copy is passed to the free
  // call.
  memcpy(tag, t->tag, sizeof tag);
  bool has_tag = t->has_tag;
  TypedMem_Free(has_tag ? tag : nullptr, t);
  *tree = nullptr;
}

int Tree_Put(Tree* tree, void* item) { return PutNode(tree, item, nullptr); }

int Tree_PutWithNode(Tree* tree, void* item, void* node) {
  // The caller's node must be Tree_NodeSize() bytes. A null node fails with EINVAL.
  if (node == nullptr) {
    errno = EINVAL;
    return -1;
  }
  return PutNode(tree, item, static_cast<Node*>(node));
}

int Tree_Remove(Tree* tree, const void* key) {
  Tree* t = tree;
  if (t->locked) {
    errno = EBUSY;
    return -1;
  }
  Node* z = Find(t, key);
  if (z == nullptr) return 0;
  // The lock covers the unlink, the fixup and the delete callback.
  LockGuard lock(t);
  // A node with two children takes its successor's item; the successor,
  // which has at most one child, is the node unlinked.
  Node* y = (z->left == &t->nil || z->right == &t->nil) ? z : Successor(t, z);
  // x is y's only child, or the sentinel when y has none.
  Node* x = y->left != &t->nil ? y->left : y->right;
  // Set even when x is the sentinel, because RemoveFixup reads x->parent.
  x->parent = y->parent;
  if (y->parent == &t->nil)
    t->root = x;
  else if (y == y->parent->left)
    y->parent->left = x;
  else
    y->parent->right = x;
  void* removed = z->item;
  // z keeps its node and takes the successor's item. The item handed to the delete callback was
  // saved first.
  if (y != z) z->item = y->item;
  // Removing a red node changes no black height, so only a black one needs the fixup.
  if (y->colour == kBlack) RemoveFixup(t, x);
  // Restores the sentinel's self link, so it no longer points at the node being freed.
  t->nil.parent = &t->nil;
  TypedMem_Free(t->Tag(), y);
  t->size--;
  t->mods++;
  // The delete callback runs last, after size and mods reflect the removal.
  t->del(t->arg, removed);
  return 1;
}

void* Tree_Get(Tree* tree, const void* key) {
  Node* x = Find(tree, key);
  return x != nullptr ? x->item : nullptr;
}

// Returns null for an empty tree. No callback runs here, so no lock is taken.
void* Tree_First(Tree* tree) { return tree->root == &tree->nil ? nullptr : Minimum(tree, tree->root)->item; }

void* Tree_Last(Tree* tree) { return tree->root == &tree->nil ? nullptr : Maximum(tree, tree->root)->item; }

// Going left, it keeps the last node where key orders below the item. Example with items 10, 20,
// 30 and key 20: 20 is not above, so go right; 30 is, so best is 30, go left to nil; the result is
// 30. Key 30 gives null.
void* Tree_Next(Tree* tree, const void* key) {
  LockGuard lock(tree);
  Node* best = nullptr;
  for (Node* x = tree->root; x != &tree->nil;) {
    if (tree->compare(tree->arg, key, x->item) < 0) {
      best = x;
      x = x->left;
    } else {
      x = x->right;
    }
  }
  return best != nullptr ? best->item : nullptr;
}

// Mirror of Tree_Next: with items 10, 20, 30, key 20 gives 10 and key 10 gives null.
void* Tree_Prev(Tree* tree, const void* key) {
  LockGuard lock(tree);
  Node* best = nullptr;
  for (Node* x = tree->root; x != &tree->nil;) {
    if (tree->compare(tree->arg, key, x->item) > 0) {
      best = x;
      x = x->right;
    } else {
      x = x->left;
    }
  }
  return best != nullptr ? best->item : nullptr;
}

std::size_t Tree_Size(const Tree* tree) { return tree->size; }
// The size that callers must give to nodes passed to Tree_PutWithNode.
std::size_t Tree_NodeSize() { return sizeof(Node); }
void* Tree_GetArg(const Tree* tree) { return tree->arg; }

int Tree_ToArray(Tree* tree, const char* tag, void*** out) {
  *out = nullptr;
  // Empty tree: out stays null and the result is 0.
  if (tree->size == 0) return 0;
  if (tree->size > static_cast<std::size_t>(INT32_MAX)) {
    errno = EOVERFLOW;
    return -1;
  }
  auto** items = static_cast<void**>(TypedMem_Realloc(tag, nullptr, tree->size * sizeof(void*)));
  if (items == nullptr) return -1;
  std::size_t i = 0;
  // The walk goes in order through Successor, so the items come sorted. The array belongs to the
  // caller.
  for (Node* x = Minimum(tree, tree->root); x != &tree->nil; x = Successor(tree, x)) items[i++] = x->item;
  BASE_ASSERT(i == tree->size, "i == g->size");
  *out = items;
  return static_cast<int>(i);
}

int Tree_Walk(Tree* tree, Tree_WalkFn fn, void* ctx) {
  // A walk started from inside a callback or another walk fails here with EBUSY.
  if (tree->locked) {
    errno = EBUSY;
    return -1;
  }
  if (tree->root == &tree->nil) return 0;
  LockGuard lock(tree);
  for (Node* x = Minimum(tree, tree->root); x != &tree->nil; x = Successor(tree, x)) {
    // Only -1 stops the walk; any other result continues. The walk sets no errno of its own on
    // this path.
    if (fn(ctx, x->item) == -1) return -1;
  }
  return 0;
}

void Tree_Print(Tree* tree, FILE* stream) {
  // Locked so that the print callback cannot change the tree during the listing.
  LockGuard lock(tree);
  PrintNode(tree, stream, tree->root, 0, "ROOT");
}

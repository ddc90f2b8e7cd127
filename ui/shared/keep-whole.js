// A key combination in running text stays whole on its line: a line that is
// too long moves it to the next line with everything that touches it (an
// opening bracket or quote before it, a full stop or a comma after it),
// instead of breaking it between its keys or leaving the bracket behind.

// For a combination drawn as elements (keycaps) and already set in its line:
// wraps it and the characters that touch it in one element of class
// `keep-whole`, which the pages' style sheets never break. Answers the wrapper.
export function keepWhole(node) {
  const doc = node.ownerDocument;
  const wrapper = doc.createElement('span');
  wrapper.className = 'keep-whole';
  const before = node.previousSibling;
  const after = node.nextSibling;
  node.replaceWith(wrapper);
  wrapper.append(node);
  if (before && before.nodeType === 3) {
    const stuck = /\S+$/.exec(before.data);
    if (stuck) {
      before.data = before.data.slice(0, stuck.index);
      wrapper.prepend(doc.createTextNode(stuck[0]));
    }
  }
  if (after && after.nodeType === 3) {
    const stuck = /^\S+/.exec(after.data);
    if (stuck) {
      after.data = after.data.slice(stuck[0].length);
      wrapper.append(doc.createTextNode(stuck[0]));
    }
  }
  return wrapper;
}

// For a combination written as plain text ("Ctrl+Num 7"): its blanks become
// no-break spaces. The line-breaking rules already keep the characters that
// touch it with it.
export const unbreakable = (text) => String(text).replace(/ /g, '\u00a0');

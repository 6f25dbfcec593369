// Roles that depend on what a container holds: a listbox or list with nothing to choose in it is not
// one to a screen reader (an empty listbox is an error, and its "No sessions" text would be read as a
// broken option). The parts that render these containers only write items and placeholders; this keeps
// the role, and the name that only the role allows, in step with them.

const ITEM_ROLE = { listbox: 'option', list: 'listitem' };

function sync(container, role, label) {
  const item = ITEM_ROLE[role];
  const hasItem = container.querySelector(':scope > [role="' + item + '"]:not([hidden])') !== null;
  if (hasItem) {
    if (container.getAttribute('role') !== role) container.setAttribute('role', role);
    if (label && container.getAttribute('aria-label') !== label) container.setAttribute('aria-label', label);
  } else {
    if (container.hasAttribute('role')) container.removeAttribute('role');
    if (container.hasAttribute('aria-label')) container.removeAttribute('aria-label');
  }
}

/** Keeps `container`'s role (and its aria-label) only while it shows at least one item. */
export function roleWhileFilled(container, role = container.getAttribute('role'), label = container.getAttribute('aria-label')) {
  if (!container || !ITEM_ROLE[role]) return;
  sync(container, role, label);
  new MutationObserver(() => sync(container, role, label))
    .observe(container, { childList: true, subtree: true, attributes: true, attributeFilter: ['hidden', 'role'] });
}

export function initRoles() {
  for (const id of ['sessions-list', 'tools-list']) roleWhileFilled(document.getElementById(id));
}

// What the page reads from one session of a `browser_list_sessions` answer, for every part that shows
// sessions (the list, the wall, the live view, the actions): the service's answer is not trusted to
// hold arrays where it should.

/** The session's pages, [] when it lists none (or lists them as something other than an array). */
export const pagesOf = (session) => (session && Array.isArray(session.pages) ? session.pages : []);

/** The session's page ids as text, in the order listed; pages without an id are left out. */
export const pageIdsOf = (session) => pagesOf(session)
  .map((page) => page && page.page_id)
  .filter((id) => id !== undefined && id !== null)
  .map(String);

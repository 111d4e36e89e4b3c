// The interface runs only inside the application's web view: the build writes
// an empty start page and the client renders everything.
export const ssr = false;
export const prerender = true;

import "./fonts.css";
import "./app.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { installClientTestHooks } from "./commands/page-test-hook";
import { installLinkTestHooks } from "./links/page-test-hook";

const target = document.getElementById("app");
if (target) mount(App, { target });

// A page under test (only a test build of the program marks it so, while its
// smoke sequence runs) also hands its link code and its command client to
// that sequence. The code is part of the one page script (the asset table
// serves exactly one); a page in use leaves the hooks unset.
if (window.quillmarkTestPage === true) {
  installLinkTestHooks();
  installClientTestHooks();
}

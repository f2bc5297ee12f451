import "./fonts.css";
import "./app.css";
import { mount } from "svelte";
import App from "./App.svelte";
import { installLinkTestHooks } from "./links/page-test-hook";

const target = document.getElementById("app");
if (target) mount(App, { target });

// A page under test (only a test build of the program marks it so, while its
// smoke sequence runs) also hands its link code to that sequence. The code is
// part of the one page script (the asset table serves exactly one); a page in
// use leaves the hook unset.
if (window.quillmarkTestPage === true) installLinkTestHooks();

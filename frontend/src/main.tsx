import "./styles.css";

import { render } from "preact";

import { TunelarkApp } from "./app.tsx";

const root = document.getElementById("app");
if (root) {
  root.textContent = "";
  render(<TunelarkApp />, root);
}

// Stand-in page until the real front end is built: calls one command and shows its answer.
const root = document.getElementById("root");

function show(label, text) {
  const line = document.createElement("p");
  line.className = label;
  line.textContent = text;
  root.appendChild(line);
}

const heading = document.createElement("h1");
heading.textContent = "Orvane Uploader";
root.appendChild(heading);

window.__ORVANE_EVENT__ = (message) => show("event", `${message.event}: ${JSON.stringify(message.payload)}`);

fetch("/ipc/get_cli_args", { method: "POST", headers: { "Content-Type": "application/json" }, body: "{}" })
  .then(async (response) => {
    const value = await response.json();
    show(response.ok ? "answer" : "failure", `get_cli_args → ${JSON.stringify(value)}`);
  })
  .catch((error) => show("failure", `get_cli_args → ${error}`));

// Keeps the status page current: about once a second it fetches the page again, as the gateway
// renders it, and puts each part that changed in place of the one shown. The gateway is the one
// renderer of the page; this script adds no markup of its own, only the refresh and the sorting
// of the clients' table by a click on a column's header.
'use strict';

(function () {
    const refreshMs = 1000;
    // The parts of the page that change, by id.
    const parts = ['title', 'now', 'facts', 'counters', 'chart-top', 'path-rate', 'path-p50',
        'path-p99', 'clients-shown', 'client-rows', 'notes'];
    let sortColumn = -1;
    let sortDescending = false;

    function byId(id) {
        return document.getElementById(id);
    }

    function setText(element, text) {
        if (element && element.textContent !== text) element.textContent = text;
    }

    function heads() {
        return Array.from(document.querySelectorAll('#clients thead th'));
    }

    // Empty cells (no figure yet) sort first; figures by value, texts by their numbers where
    // they have any.
    function compare(a, b) {
        if (a === b) return 0;
        if (a === '') return -1;
        if (b === '') return 1;
        const x = Number(a);
        const y = Number(b);
        if (!Number.isNaN(x) && !Number.isNaN(y)) return x - y;
        return a.localeCompare(b, undefined, { numeric: true });
    }

    // Sorts the rows the gateway rendered (the one seen last first) by the chosen column.
    function sortRows() {
        heads().forEach((th, i) => {
            if (i === sortColumn)
                th.setAttribute('aria-sort', sortDescending ? 'descending' : 'ascending');
            else th.removeAttribute('aria-sort');
        });
        const body = byId('client-rows');
        if (sortColumn < 0 || !body) return;
        const sign = sortDescending ? -1 : 1;
        const cell = (row) => (row.cells.length > sortColumn ? row.cells[sortColumn].textContent : '');
        const rows = Array.from(body.rows);
        rows.sort((a, b) => sign * compare(cell(a), cell(b)));
        body.append(...rows);
    }

    function show(page) {
        for (const id of parts) {
            const shown = byId(id);
            const fresh = page.getElementById(id);
            if (shown && fresh && !shown.isEqualNode(fresh))
                shown.replaceWith(document.importNode(fresh, true));
        }
        document.title = page.title;
        sortRows();
        setText(byId('refresh-how'), ', updated every second.');
    }

    async function refresh() {
        try {
            const response = await fetch('/', { cache: 'no-store' });
            if (!response.ok) throw new Error(response.status + ' ' + response.statusText);
            show(new DOMParser().parseFromString(await response.text(), 'text/html'));
        } catch (error) {
            setText(byId('refresh-how'),
                '; the gateway does not answer (' + error.message + '), trying again.');
        } finally {
            setTimeout(refresh, refreshMs);
        }
    }

    heads().forEach((th, i) => {
        const button = th.querySelector('button');
        if (!button) return;
        button.addEventListener('click', () => {
            sortDescending = sortColumn === i ? !sortDescending : false;
            sortColumn = i;
            sortRows();
        });
    });
    refresh();
})();

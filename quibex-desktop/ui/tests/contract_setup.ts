// Every UI test fails when a view sent a call the program's command contract does not take.
import { afterEach, expect } from 'vitest';
import { contractProblems } from './contract_fixture';

afterEach(() => {
  expect(contractProblems.splice(0)).toEqual([]);
});
